/*
 * Pipelines commands to one Redis node and matches the replies to them by order. Enqueue adds a
 * batch's bytes to out_ and its reply count to pending_, Flush writes out_ once no other write is
 * under way, and Read feeds the parser, whose replies Deliver hands to the front of pending_; the
 * two queues must grow in the same order. A new connection sends AUTH and TIME first, and Flush
 * holds the rest back until clock_ is set, as deadlines are stamped in the node's time. Fail
 * resets it all and raises epoch_, which makes the old socket's handlers return.
 */
#include "redis/connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdlib>

namespace qorm::redis {
namespace net = boost::asio;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
constexpr size_t kReadChunk = 16 * 1024;
// How often a connection in use asks its node's clock again, and how long a bound from a slow
// answer may stand in for a tighter one that has grown old.
constexpr std::chrono::seconds kTimeEvery{1};
constexpr std::chrono::seconds kTimeKept{10};

int64_t MillisOf(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Takes host, host:port, [v6] and [v6]:port, with port 6379 when none is given: [::1]:7000 gives
// host ::1 and port 7000. An empty host or port, or a port with a non-digit, is refused.
std::optional<Address> ParseAddress(std::string_view text) {
    text = Trim(text);
    if (text.empty()) return std::nullopt;
    Address a;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (rest.empty()) {
            a.port = "6379";
        } else if (rest.front() == ':' && rest.size() > 1) {
            a.port = std::string(rest.substr(1));
        } else {
            return std::nullopt;
        }
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            a.host = std::string(text);
            a.port = "6379";
        } else {
            if (text.find(':') != colon) return std::nullopt;  // a bare v6 address needs brackets
            a.host = std::string(text.substr(0, colon));
            a.port = std::string(text.substr(colon + 1));
        }
    }
    if (a.host.empty() || a.port.empty()) return std::nullopt;
    for (char c : a.port) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return a;
}

std::string_view Text(const redisReply& reply) {
    switch (reply.type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
        case REDIS_REPLY_ERROR:
            return {reply.str, reply.len};
        default:
            return {};
    }
}

bool IsError(const redisReply& reply) { return reply.type == REDIS_REPLY_ERROR; }

std::shared_ptr<Connection> Connection::Make(net::any_io_executor executor, ConnectionOptions options) {
    // The handlers below call shared_from_this, so a connection must be owned by a shared_ptr from
    // the start.
    return std::shared_ptr<Connection>(new Connection(std::move(executor), std::move(options)));
}

Connection::Connection(net::any_io_executor executor, ConnectionOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      resolver_(executor_),
      socket_(executor_),
      timer_(executor_),
      reader_(redisReaderCreate()),
      in_(kReadChunk) {}

Connection::~Connection() {
    if (reader_ != nullptr) redisReaderFree(reader_);
}

void Connection::Close() {
    net::dispatch(executor_, [self = shared_from_this()] {
        if (self->state_ == State::kClosed) return;
        self->Fail("connection to redis " + self->options_.address.Text() + " closed");
        // Fail leaves kDown, from which Enqueue would connect again, so the closed state is set
        // after it.
        self->state_ = State::kClosed;
    });
}

namespace {

// (Named: GCC 12 miscompiles some string literals inside coroutines.)
constexpr std::string_view kAsking = "*1\r\n$6\r\nASKING\r\n";

// "<kind><n>\r\n" (an array's count, a bulk string's length), in `digits`.
std::string_view Mark(char kind, size_t n, char (&digits)[24]) {
    digits[0] = kind;
    char* end = std::to_chars(digits + 1, digits + sizeof digits - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    return {digits, static_cast<size_t>(end - digits)};
}

}  // namespace

Batch::Batch(const std::vector<Command>& commands) {
    // "*<n>\r\n", then "$<length>\r\n<argument>\r\n" each: 24 covers the digits and the marks.
    size_t size = 0;
    for (const Command& command : commands) {
        size += 24;
        for (const std::string& arg : command) size += arg.size() + 24;
    }
    bytes_.reserve(size);
    for (const Command& command : commands) Add(command);
}

void Batch::Begin() {
    open_ = bytes_.size();
    args_ = 0;
}

// GET becomes $3, a line end, GET and a line end: the length goes in front, so an argument may
// hold any byte.
void Batch::Arg(std::string_view arg) {
    char digits[24];
    bytes_.append(Mark('$', arg.size(), digits));
    bytes_.append(arg);
    bytes_.append("\r\n", 2);
    ++args_;
}

void Batch::Arg(int64_t n) {
    char digits[24];
    Arg(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, n).ptr));
}

// Reserves a fixed-width run of zeros that Flush overwrites with the deadline, so the length
// written here stays true. stampAt_ holds one position, so a batch carries one such argument.
void Batch::DeadlineArg(std::chrono::milliseconds within) {
    char digits[24];
    bytes_.append(Mark('$', kStampWidth, digits));
    stampAt_ = bytes_.size();
    within_ = within;
    bytes_.append(kStampWidth, '0');
    bytes_.append("\r\n", 2);
    ++args_;
}

void Batch::End() {
    // The count goes in front of the arguments: a move of the command's bytes, far cheaper than
    // keeping each argument apart until the count is known.
    char digits[24];
    const std::string_view head = Mark('*', args_, digits);
    bytes_.insert(open_, head);
    // A stamp inside this command moves with its bytes: with three arguments the head is 4 bytes
    // (*3 and a line end), so it moves by 4. A stamp of an earlier command lies before open_ and
    // stays.
    if (stampAt_ != SIZE_MAX && stampAt_ >= open_) stampAt_ += head.size();
    starts_.push_back(open_);
    open_ = SIZE_MAX;
}

void Batch::Add(const Command& command) {
    Begin();
    for (const std::string& arg : command) Arg(arg);
    End();
}

// ASKING holds for the next command only, so one goes before each. Both get an entry in starts_,
// as Redis answers both, so the replies come in pairs with the ASKING's first.
Batch Batch::WithAsking() const {
    Batch asked;
    asked.bytes_.reserve(bytes_.size() + starts_.size() * kAsking.size());
    asked.within_ = within_;
    for (size_t i = 0; i < starts_.size(); ++i) {
        const size_t from = starts_[i];
        const size_t to = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
        asked.starts_.push_back(asked.bytes_.size());
        asked.bytes_.append(kAsking);
        asked.starts_.push_back(asked.bytes_.size());
        if (stampAt_ >= from && stampAt_ < to) asked.stampAt_ = asked.bytes_.size() + (stampAt_ - from);
        asked.bytes_.append(bytes_, from, to - from);
    }
    return asked;
}

// Swaps the first command's first two arguments, provided the leading one equals first. The
// argument count stays as it is, so the array head needs no change. The checks come before any
// byte changes, so a false return leaves the batch as it was.
bool Batch::ReplaceHead(std::string_view first, std::string_view replacement, std::string_view second) {
    if (starts_.empty()) return false;
    // "*<n>\r\n$<length>\r\n<first>\r\n$<length>\r\n<second argument>\r\n", then the rest.
    const std::string_view all(bytes_);
    size_t at = all.find("\r\n");
    if (at == std::string_view::npos) return false;
    const size_t args = at + 2;
    size_t end = args;
    for (int i = 0; i < 2; ++i) {
        const size_t line = all.find("\r\n", end);
        if (line == std::string_view::npos || all[end] != '$') return false;
        size_t length = 0;
        if (std::from_chars(all.data() + end + 1, all.data() + line, length).ptr != all.data() + line)
            return false;
        const std::string_view arg = all.substr(line + 2, length);
        if (i == 0 && arg != first) return false;
        end = line + 2 + length + 2;
    }
    // Arg without Begin or End appends bare arguments, so head holds the two of them with no
    // count.
    Batch head;
    head.Arg(replacement);
    head.Arg(second);
    // Negative when the new pair is shorter; adding it to an unsigned position still gives the
    // right one, as the arithmetic wraps.
    const std::ptrdiff_t shift =
        static_cast<std::ptrdiff_t>(head.bytes_.size()) - static_cast<std::ptrdiff_t>(end - args);
    bytes_.replace(args, end - args, head.bytes_);
    for (size_t i = 1; i < starts_.size(); ++i) starts_[i] += shift;
    if (stampAt_ != SIZE_MAX && stampAt_ >= end) stampAt_ += shift;
    return true;
}

namespace {

// One of the connection's own commands, appended to `out`.
void AppendCommand(const Command& command, std::string& out) {
    Batch batch;
    batch.Add(command);
    out.append(batch.bytes());
}

}  // namespace

// Nothing is queued when the connection is closed or still backing off after a failure: done
// completes with an error at once. A batch of no commands completes here too, as no reply would
// ever come to complete it.
void Connection::Enqueue(std::string bytes, size_t count, std::optional<Stamp> stamp,
                         std::unique_ptr<Completion> done) {
    if (state_ == State::kClosed) {
        done->Complete(std::make_exception_ptr(
                           Error("connection to redis " + options_.address.Text() + " closed", false)),
                       {});
        return;
    }
    const auto now = SteadyClock::now();
    if (state_ == State::kDown && now < retryAt_) {
        done->Complete(std::make_exception_ptr(Error(lastFailure_ + " (reconnecting)", false)), {});
        return;
    }
    if (count == 0) {
        done->Complete(nullptr, {});
        return;
    }
    if (stamp) {
        // The position counts from the start of this batch and has to count from the start of
        // out_, so it is moved before the bytes are appended: with 100 bytes waiting, 40 becomes
        // 140.
        stamp->at += out_.size();
        stamps_.push_back(*stamp);
    }
    if (out_.empty()) {
        out_ = std::move(bytes);
    } else {
        out_.append(bytes);
    }
    // The deadline runs from here, and the timer is armed before Connect, so a slow resolve or
    // connect is cut off by it as well.
    pending_.push_back(Pending{count, {}, now + options_.timeout, std::move(done)});
    ArmTimer();
    if (state_ == State::kDown) {
        Connect();
    } else if (state_ == State::kReady && writing_.empty() && !flushPosted_) {
        // Sent once the handlers already queued on this thread have run: the commands they enqueue
        // (other requests' reads and commits) go out in the same write, and Redis reads them at once.
        flushPosted_ = true;
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            self->flushPosted_ = false;
            self->Flush();
        });
    }
}

// A resolve or connect that ends after Fail finds a newer epoch_ and returns, so it cannot disturb
// the attempt that followed.
void Connection::Connect() {
    state_ = State::kConnecting;
    resolver_.async_resolve(
        options_.address.host, options_.address.port,
        [self = shared_from_this(), epoch = epoch_](error_code ec,
                                                    net::ip::tcp::resolver::results_type results) {
            if (epoch != self->epoch_) return;
            if (ec)
                return self->Fail("cannot resolve redis " + self->options_.address.Text() + ": " +
                                  ec.message());
            net::async_connect(
                self->socket_, results, [self, epoch](error_code cec, const net::ip::tcp::endpoint&) {
                    if (epoch != self->epoch_) return;
                    if (cec) {
                        return self->Fail("cannot connect to redis " + self->options_.address.Text() + ": " +
                                          cec.message());
                    }
                    self->OnConnected();
                });
        });
}

void Connection::OnConnected() {
    state_ = State::kReady;
    backoff_ = std::chrono::milliseconds(0);
    error_code ignored;
    socket_.set_option(net::ip::tcp::no_delay(true), ignored);
    // AUTH (with a password) and TIME go first, alone: what waits in out_ follows once the node's
    // clock is known.
    const auto now = SteadyClock::now();
    std::string first;
    AppendCommand({"TIME"}, first);
    // Pushed in front of the commands that waited for the connection, TIME first and AUTH before
    // it, so that the entries stand in the order the two are sent.
    pending_.push_front(Pending{1, {}, now + options_.timeout, nullptr, Own::kTime, now});
    if (!options_.password.empty()) {
        std::string auth;
        AppendCommand({"AUTH", options_.password}, auth);
        first.insert(0, auth);
        pending_.push_front(Pending{1, {}, now + options_.timeout, nullptr, Own::kAuth});
    }
    askingTime_ = true;
    Read();
    Write(std::move(first));
}

// Called from Flush with commands waiting, so an idle connection sends no TIME; bytes and entry
// both go to the end, which keeps replies matched.
void Connection::AskTime() {
    const auto now = SteadyClock::now();
    if (askingTime_ || (clock_ && now - clock_->at < kTimeEvery)) return;
    askingTime_ = true;
    AppendCommand({"TIME"}, out_);
    pending_.push_back(Pending{1, {}, now + options_.timeout, nullptr, Own::kTime, now});
}

void Connection::LearnTime(const Pending& time) {
    askingTime_ = false;
    const redisReply& r = *time.replies.front();
    int64_t seconds = -1;
    int64_t micros = -1;
    if (r.type == REDIS_REPLY_ARRAY && r.elements == 2) {
        const std::string_view s = Text(*r.element[0]);
        const std::string_view u = Text(*r.element[1]);
        std::from_chars(s.data(), s.data() + s.size(), seconds);
        std::from_chars(u.data(), u.data() + u.size(), micros);
    }
    if (seconds < 0 || micros < 0) {
        return Fail("redis " + options_.address.Text() + " answered TIME with " +
                    (IsError(r) ? std::string(Text(r)) : std::string("no time")));
    }
    // Read no later than now: the node's clock is at least that far on.
    const auto now = SteadyClock::now();
    const int64_t offset = seconds * 1000 + micros / 1000 - MillisOf(now);
    // A slower answer gives a smaller offset, so the larger is the closer. With 100 s and 250000
    // us at local 40000 ms the offset is 60250; arriving 30 ms later it would be 60220 and be
    // passed over, unless the kept one is 10 s old, since clocks drift apart.
    if (!clock_ || offset >= clock_->offsetMs || now - clock_->at >= kTimeKept)
        clock_ = NodeClock{offset, now};
    Flush();
}

void Connection::Write(std::string bytes) {
    // async_write reads from writing_ until it completes, so the bytes live in a member; a
    // non-empty writing_ also tells Flush and Enqueue that a write is under way.
    writing_ = std::move(bytes);
    net::async_write(
        socket_, net::buffer(writing_),
        [self = shared_from_this(), epoch = epoch_](error_code ec, size_t /*n*/) {
            if (epoch != self->epoch_) return;
            if (ec) {
                return self->Fail("write to redis " + self->options_.address.Text() + ": " + ec.message());
            }
            self->writing_.clear();
            self->Flush();
        });
}

void Connection::Flush() {
    if (state_ != State::kReady || !clock_ || !writing_.empty() || out_.empty()) return;
    for (const Stamp& stamp : stamps_) {
        // From local to node time: a due moment of 41000 ms with offset 60250 becomes 101250,
        // written over the end of the zeros so that leading zeros fill the width. A low offset
        // makes the deadline early rather than late.
        const int64_t due = std::max<int64_t>(0, MillisOf(stamp.due) + clock_->offsetMs);
        char text[24];
        const auto n = static_cast<size_t>(std::to_chars(text, text + sizeof text, due).ptr - text);
        if (n <= kStampWidth) out_.replace(stamp.at + kStampWidth - n, n, text, n);
    }
    stamps_.clear();
    AskTime();
    Write(std::move(out_));
    out_.clear();
}

void Connection::Read() {
    socket_.ReadSome(net::buffer(in_), [self = shared_from_this(), epoch = epoch_](error_code ec, size_t n) {
        if (epoch != self->epoch_) return;
        if (ec)
            return self->Fail("connection to redis " + self->options_.address.Text() +
                              " lost: " + ec.message());
        if (redisReaderFeed(self->reader_, self->in_.data(), n) != REDIS_OK) {
            return self->Fail("malformed reply from redis " + self->options_.address.Text());
        }
        // Deliver can end in Fail, which frees the reader this loop uses; the epoch tells.
        while (epoch == self->epoch_) {
            void* reply = nullptr;
            if (redisReaderGetReply(self->reader_, &reply) != REDIS_OK) {
                return self->Fail("malformed reply from redis " + self->options_.address.Text());
            }
            if (reply == nullptr) break;
            self->Deliver(Reply(static_cast<redisReply*>(reply)));
        }
        if (epoch == self->epoch_) self->Read();
    });
}

void Connection::Deliver(Reply reply) {
    if (pending_.empty())
        return Fail("reply from redis " + options_.address.Text() + " that nobody asked for");
    Pending& front = pending_.front();
    front.replies.push_back(std::move(reply));
    if (front.replies.size() < front.expected) return;
    // Taken off the queue before it completes, as a completion may enqueue more commands.
    Pending done = std::move(front);
    pending_.pop_front();
    // The time-out bounds how long Redis may stay silent: the next batch's clock starts no earlier
    // than now (a WAIT ahead of it may rightly have taken a while).
    if (!pending_.empty()) {
        pending_.front().deadline =
            std::max(pending_.front().deadline, SteadyClock::now() + options_.timeout);
    }
    if (done.done) {
        done.done->Complete(nullptr, std::move(done.replies));
    } else if (done.own == Own::kTime) {
        LearnTime(done);
    } else if (IsError(*done.replies.front())) {
        // Our AUTH: the error text is Redis's own and holds no password.
        Fail("redis " + options_.address.Text() +
             " refused the password: " + std::string(Text(*done.replies.front())));
    }
}

// One wait is armed at a time and is not moved when replies arrive. When it fires, the deadline of
// whatever is in front by then is tested, and the wait is armed again if that lies ahead.
void Connection::ArmTimer() {
    if (timerArmed_ || pending_.empty()) return;
    timerArmed_ = true;
    timer_.expires_at(pending_.front().deadline);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
        // Cancelled by Fail, which has already cleared timerArmed_; a newer wait may have set it
        // again.
        if (ec == net::error::operation_aborted) return;
        self->timerArmed_ = false;
        if (self->pending_.empty()) return;
        if (SteadyClock::now() >= self->pending_.front().deadline) {
            return self->Fail("no reply from redis " + self->options_.address.Text() + " within " +
                              std::to_string(self->options_.timeout.count()) + " ms");
        }
        self->ArmTimer();
    });
}

void Connection::Fail(const std::string& why) {
    // A connection closed while nothing waited on it (an idle time-out of Redis or of a proxy) is
    // simply made again by the next command, without a back-off.
    const bool idle = pending_.empty() && state_ == State::kReady;
    ++epoch_;
    error_code ignored;
    resolver_.cancel();
    socket_.close(ignored);
    timer_.cancel();
    timerArmed_ = false;
    // The old reader may hold half a reply, which would garble the first one of the next
    // connection.
    redisReaderFree(reader_);
    reader_ = redisReaderCreate();
    out_.clear();
    stamps_.clear();
    writing_.clear();
    clock_.reset();
    askingTime_ = false;
    lastFailure_ = why;
    if (state_ != State::kClosed) state_ = State::kDown;
    if (idle) {
        retryAt_ = SteadyClock::now();
    } else {
        // Successive failures to connect wait 50, 100, 200, 400, 800 and then 1000 ms; the clamp
        // lifts the initial 0 to 50.
        backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kMaxBackoff);
        retryAt_ = SteadyClock::now() + backoff_;
    }
    std::deque<Pending> failed;
    // Swapped out after the state is settled: a completion that enqueues again meets the back-off,
    // and cannot alter the list being walked. The connection's own AUTH and TIME have no
    // completion and are dropped.
    failed.swap(pending_);
    for (Pending& p : failed) {
        if (p.done) p.done->Complete(std::make_exception_ptr(Error(why)), {});
    }
}

}  // namespace qorm::redis
