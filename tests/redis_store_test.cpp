// The Redis store against a real redis-server: layout, versioned commits and the operations'
// retries, expiry, failures and recovery, scripts, password.
#include "redis/redis_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "engine/game.hpp"
#include "engine/testing/fixtures.hpp"
#include "ops/caller.hpp"
#include "ops/game_info.hpp"
#include "ops/spin.hpp"
#include "player/login.hpp"
#include "redis/scripts.hpp"
#include "support/fault_proxy.hpp"
#include "support/redis_process.hpp"

namespace qorm::testing {
namespace {

namespace net = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

redis::RedisStore::Options StoreOptions(const RedisServer& server, int64_t idleSeconds = 300,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) {
    redis::RedisStore::Options o;
    o.addrs = {server.Address()};
    o.keyPrefix = "t";
    o.idleSeconds = idleSeconds;
    o.timeout = timeout;
    return o;
}

// Runs coroutines on one context that lives as long as the test (the store's connection is bound
// to it).
class Loop {
  public:
    template <typename T>
    T Run(net::awaitable<T> task) {
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
        net::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) result.emplace(std::move(value));
            done = true;
        });
        ctx_.restart();
        while (!done) ctx_.run_one();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
    void Run(net::awaitable<void> task) {
        Run([](net::awaitable<void> t) -> net::awaitable<bool> {
            co_await std::move(t);
            co_return true;
        }(std::move(task)));
    }
    net::any_io_executor executor() { return ctx_.get_executor(); }

  private:
    net::io_context ctx_{1};
};

// A store whose next `spoil` commits find the slot changed by someone else first: another
// process's spin took 1000 from the balance.
class Interfering final : public player::Store {
  public:
    Interfering(redis::RedisStore& inner, RedisServer& server) : inner_(inner), server_(server) {}
    int spoil = 0;
    int commits = 0;

    net::awaitable<std::unique_ptr<player::Lease>> Read(std::string gameType, std::string uid) override {
        co_return co_await inner_.Read(std::move(gameType), std::move(uid));
    }
    net::awaitable<std::unique_ptr<player::Lease>> ReadToCommit(std::string gameType,
                                                                std::string uid) override {
        co_return co_await inner_.ReadToCommit(std::move(gameType), std::move(uid));
    }
    net::awaitable<bool> Commit(player::Lease& lease) override {
        ++commits;
        if (spoil > 0) {
            --spoil;
            const std::string key = inner_.SlotKeyName("QORM", lease.cells().dbo.Uid());
            server_.Cli({"HINCRBYFLOAT", key, "balance", "-1000"});
            server_.Cli({"HINCRBY", key, "version", "1"});
        }
        co_return co_await inner_.Commit(lease);
    }
    net::awaitable<bool> Create(std::string gameType, std::string uid, std::string token) override {
        co_return co_await inner_.Create(std::move(gameType), std::move(uid), std::move(token));
    }
    net::awaitable<int64_t> NextUid() override { co_return co_await inner_.NextUid(); }
    net::awaitable<std::optional<std::vector<std::string>>> Rounds(std::string gameType,
                                                                   std::string uid) override {
        co_return co_await inner_.Rounds(std::move(gameType), std::move(uid));
    }

  private:
    redis::RedisStore& inner_;
    RedisServer& server_;
};

class RedisStoreTest : public ::testing::Test {
  protected:
    RedisStoreTest() : store_(StoreOptions(server_)) {
        store_.Prepare();
        store_.Start({loop_.executor()});
    }

    auth2::AuthRet Login(player::Store& store) {
        auth2::AuthReq req;
        req.set_gametype("QORM");
        return loop_.Run(player::Auth(store, req));
    }

    RedisServer server_;
    Loop loop_;
    redis::RedisStore store_;
};

TEST_F(RedisStoreTest, SlotLayoutVersionedCommitsAndCreationNeverOverwrites) {
    EXPECT_EQ(loop_.Run(store_.NextUid()), 100001);
    // A second process on the same Redis continues the same counter.
    redis::RedisStore other(StoreOptions(server_));
    other.Prepare();
    EXPECT_EQ(loop_.Run(other.NextUid()), 100002);

    EXPECT_TRUE(loop_.Run(store_.Create("QORM", "7", "tok")));
    const std::string key = store_.SlotKeyName("QORM", "7");
    EXPECT_EQ(key, "t:{4:QORM7}");
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "100000");
    EXPECT_EQ(server_.Cli({"HGET", key, "token"}), "tok");
    // Every write gives the slot a new version of its own.
    const std::string v0 = server_.Cli({"HGET", key, "version"});
    EXPECT_FALSE(v0.empty());
    // A new player's hash holds the version and the cells that are not empty or 0; a read takes
    // the others for what a new slot holds.
    EXPECT_EQ(server_.Cli({"HLEN", key}), "5");
    EXPECT_EQ(server_.Cli({"HGET", key, "bet"}), "2");
    EXPECT_EQ(server_.Cli({"HGET", key, "isAddBalance"}), "1");

    auto a = loop_.Run(store_.Read("QORM", "7"));
    auto b = loop_.Run(store_.Read("QORM", "7"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::to_string(a->version()), v0);
    EXPECT_EQ(a->cells().Token.Get(), "tok");
    EXPECT_EQ(a->cells().Balance.Get(), 100000);
    EXPECT_EQ(a->cells().SpinCount.Get(), 0);
    EXPECT_EQ(a->cells().Data.Get(), "");
    a->cells().Balance.Add(0.1 + 0.2 - 5);
    a->cells().SpinCount.Add(1);
    EXPECT_TRUE(loop_.Run(store_.Commit(*a)));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99995.3");
    EXPECT_EQ(server_.Cli({"HGET", key, "spinCount"}), "1");
    // A commit writes what changed, not the cells it left as a new slot has them.
    EXPECT_EQ(server_.Cli({"HEXISTS", key, "winCount"}), "0");
    const std::string v1 = server_.Cli({"HGET", key, "version"});
    EXPECT_NE(v1, v0);
    // b was read before a's commit: refused, nothing of it applied.
    b->cells().Balance.Set(1);
    EXPECT_FALSE(loop_.Run(store_.Commit(*b)));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99995.3");
    // A lease with no change commits without a round trip and changes nothing.
    auto c = loop_.Run(store_.Read("QORM", "7"));
    EXPECT_EQ(c->cells().Balance.Get(), 99995.3);
    EXPECT_TRUE(loop_.Run(store_.Commit(*c)));
    EXPECT_EQ(server_.Cli({"HGET", key, "version"}), v1);

    // A creation under a key that holds a player writes nothing.
    EXPECT_FALSE(loop_.Run(store_.Create("QORM", "7", "tok2")));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99995.3");
    EXPECT_EQ(server_.Cli({"HGET", key, "token"}), "tok");
    EXPECT_EQ(server_.Cli({"HGET", key, "version"}), v1);

    // A missing slot reads as none and is not created.
    EXPECT_EQ(loop_.Run(store_.Read("QORM", "8")), nullptr);
    EXPECT_EQ(server_.Cli({"EXISTS", store_.SlotKeyName("QORM", "8")}), "0");
}

// A text longer than the 64 bytes Redis packs is kept in pieces, so that a player in play stays in
// one packed block; pieces come and go with the text, and a read puts them together.
TEST_F(RedisStoreTest, LongTextsAreKeptInPiecesAndThePlayerStaysPacked) {
    ASSERT_TRUE(loop_.Run(store_.Create("QORM", "9", "tok")));
    const std::string key = store_.SlotKeyName("QORM", "9");
    std::string state;
    for (int i = 0; state.size() < 150; ++i) state += "{\"step\":" + std::to_string(i) + "},";
    state.resize(150);
    // (`count`: another cell changes too.)
    const auto commitState = [&](redis::RedisStore& store, const std::string& text, bool count = true) {
        auto lease = loop_.Run(store.Read("QORM", "9"));
        EXPECT_NE(lease, nullptr);
        if (!lease) return;
        lease->cells().Data.Set(text);
        if (count) lease->cells().SpinCount.Add(1);
        EXPECT_TRUE(loop_.Run(store.Commit(*lease)));
    };
    // The state as `store` reads it.
    const auto dataReadBy = [&](redis::RedisStore& store) {
        auto read = loop_.Run(store.Read("QORM", "9"));
        EXPECT_NE(read, nullptr);
        return read ? std::string(read->cells().Data.Get()) : std::string("(no slot)");
    };
    commitState(store_, state);
    EXPECT_EQ(server_.Cli({"HGET", key, "Data"}), state.substr(0, 64));
    EXPECT_EQ(server_.Cli({"HGET", key, "Data~1"}), state.substr(64, 64));
    EXPECT_EQ(server_.Cli({"HGET", key, "Data~2"}), state.substr(128));
    EXPECT_EQ(server_.Cli({"OBJECT", "ENCODING", key}), "listpack");
    // Another process reads it whole.
    redis::RedisStore other(StoreOptions(server_));
    other.Prepare();
    EXPECT_EQ(dataReadBy(other), state);
    // Shorter: the last piece goes; the first, unchanged, is not sent again.
    commitState(other, state.substr(0, 100));
    EXPECT_EQ(server_.Cli({"HEXISTS", key, "Data~2"}), "0");
    EXPECT_EQ(server_.Cli({"HGET", key, "Data~1"}), state.substr(64, 36));
    // Cut at a piece's end: the commit only deletes.
    const std::string version = server_.Cli({"HGET", key, "version"});
    commitState(store_, state.substr(0, 64), false);
    EXPECT_NE(server_.Cli({"HGET", key, "version"}), version);
    EXPECT_EQ(server_.Cli({"HEXISTS", key, "Data~1"}), "0");
    EXPECT_EQ(server_.Cli({"HGET", key, "Data"}), state.substr(0, 64));
    EXPECT_EQ(dataReadBy(other), state.substr(0, 64));
    // A text too long for its pieces to stay packed is kept whole, and back in pieces once shorter.
    const std::string huge(redis::kMostPieces * redis::kPieceBytes + 1, 'h');
    commitState(store_, huge);
    EXPECT_EQ(server_.Cli({"HGET", key, "Data"}), huge);
    EXPECT_EQ(server_.Cli({"HEXISTS", key, "Data~1"}), "0");
    EXPECT_EQ(dataReadBy(other), huge);
    commitState(other, state);
    EXPECT_EQ(server_.Cli({"HGET", key, "Data"}), state.substr(0, 64));
    EXPECT_EQ(server_.Cli({"HGET", key, "Data~2"}), state.substr(128));
    // A hash written before pieces holds a long text whole: it reads whole, and the next commit
    // writes it in pieces, whatever part of it changed.
    for (const std::string& next : {state.substr(0, 64), state.substr(0, 100) + "!"}) {
        SCOPED_TRACE(next);
        server_.Cli({"HDEL", key, "Data~1", "Data~2"});
        server_.Cli({"HSET", key, "Data", state, "version", "2"});
        EXPECT_EQ(dataReadBy(other), state);
        commitState(other, next);
        EXPECT_EQ(server_.Cli({"HGET", key, "Data"}), next.substr(0, 64));
        EXPECT_EQ(dataReadBy(store_), next);
    }
    // A piece missing from the middle is a malformed slot, not a shorter text.
    commitState(store_, state);
    server_.Cli({"HDEL", key, "Data~1"});
    server_.Cli({"HSET", key, "version", "1"});
    EXPECT_THROW(loop_.Run(other.Read("QORM", "9")), player::StoreError);
}

// Each process that writes a player leaves a field with its last write; the fields of processes
// that wrote nothing for a day are dropped now and then, so that servers coming and going do not
// grow the player. A process missing from a pruned slot is "unknown" to the resolve, not "never
// wrote".
TEST_F(RedisStoreTest, WritersSilentForADayAreDroppedAndTheirCommitsAreThenUnknown) {
    ASSERT_TRUE(loop_.Run(store_.Create("QORM", "11", "k")));
    const std::string key = store_.SlotKeyName("QORM", "11");
    server_.Cli({"HSET", key, "w:999", "123:1"});  // a process gone since long ago
    const auto commit = [&] {
        auto lease = loop_.Run(store_.ReadToCommit("QORM", "11"));
        ASSERT_NE(lease, nullptr);
        lease->cells().SpinCount.Add(1);
        ASSERT_TRUE(loop_.Run(store_.Commit(*lease)));
    };
    int commits = 0;
    for (; commits < 5000 && server_.Cli({"HEXISTS", key, "w:999"}) == "1"; ++commits) commit();
    EXPECT_EQ(server_.Cli({"HEXISTS", key, "w:999"}), "0") << commits << " commits";
    for (int i = 0; i < 8; ++i) commit();  // "recent" full of later writes
    EXPECT_EQ(server_.Cli({"HEXISTS", key, "wpruned"}), "1");
    // The committing process keeps its own: its last version and when.
    const std::string fields = server_.Cli({"HKEYS", key});
    const size_t at = fields.find("w:");
    ASSERT_NE(at, std::string::npos);
    const std::string own = fields.substr(at, fields.find_first_of(" \n", at) - at);
    EXPECT_THAT(server_.Cli({"HGET", key, own}), ::testing::MatchesRegex("[0-9]+:[0-9]+"));
    // The resolve, asked by the dropped process about a write more writes ago than "recent"
    // keeps: unknown; by the live one about its own last write: applied.
    const std::string resolve =
        redis::Scripts::LoadBatch()[1 + static_cast<size_t>(redis::Script::kResolve)][2];
    EXPECT_EQ(server_.Cli({"EVAL", resolve, "1", key, "5", "6", "7", "999"}), "-2");
    const std::string mine = server_.Cli({"HGET", key, own});
    EXPECT_EQ(
        server_.Cli({"EVAL", resolve, "1", key, "5", mine.substr(0, mine.find(':')), "7", own.substr(2)}),
        "1");
}

// A failover that lost the uid counter's last increments sets it back: the next login passes the
// taken uid over instead of writing on its player.
TEST_F(RedisStoreTest, ALoginAfterTheUidCounterWasSetBackNeverOverwritesAPlayer) {
    const auth2::AuthRet first = Login(store_);
    ASSERT_FALSE(first.token().empty());
    const std::string key = store_.SlotKeyName("QORM", first.user().uid());
    server_.Cli({"HSET", key, "balance", "123"});
    server_.Cli({"DECR", store_.UidKeyName()});
    const auth2::AuthRet second = Login(store_);
    ASSERT_FALSE(second.token().empty());
    EXPECT_EQ(second.user().uid(), std::to_string(std::stoll(first.user().uid()) + 1));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "123");
    EXPECT_EQ(server_.Cli({"HGET", key, "token"}), first.token());
}

// A process reads a slot it committed by asking only whether Redis still holds that version; what
// any other writer did (another process's commit, the slot expired or deleted and made anew) shows
// in the next read all the same.
TEST_F(RedisStoreTest, ReadsOfCommittedSlotsAskForTheVersionAndSeeEveryOtherWriter) {
    redis::RedisStore other(StoreOptions(server_));
    other.Prepare();
    const std::string key = store_.SlotKeyName("QORM", "9");
    const auto balance = [&](redis::RedisStore& store) {
        return loop_.Run(store.Read("QORM", "9"))->cells().Balance.Get();
    };
    const auto spend = [&](redis::RedisStore& store, double amount) {
        auto lease = loop_.Run(store.Read("QORM", "9"));
        lease->cells().Balance.Add(-amount);
        EXPECT_TRUE(loop_.Run(store.Commit(*lease)));
    };
    loop_.Run(store_.Create("QORM", "9", "tok"));
    spend(store_, 1);
    // A field changed behind the version's back: this process's read trusts the version it
    // committed (the slot is not fetched)...
    server_.Cli({"HSET", key, "balance", "5"});
    EXPECT_EQ(balance(store_), 99999);
    // ... once: a lease that was not committed is not kept.
    EXPECT_EQ(balance(store_), 5);
    server_.Cli({"HSET", key, "balance", "99999"});

    spend(store_, 1);
    spend(other, 10);
    EXPECT_EQ(balance(store_), 99988);
    spend(store_, 1);
    EXPECT_EQ(balance(other), 99987);

    spend(store_, 1);
    server_.Cli({"DEL", key});
    loop_.Run(other.Create("QORM", "9", "tok3"));
    auto remade = loop_.Run(store_.Read("QORM", "9"));
    EXPECT_EQ(remade->cells().Token.Get(), "tok3");
    EXPECT_EQ(remade->cells().Balance.Get(), 100000);
    remade.reset();

    // A failover lost this process's last write (the promoted replica never had it), and another
    // process then wrote to the slot: its version is not the one this process kept.
    server_.Cli({"COPY", key, key + ":before"});
    spend(store_, 1);
    server_.Cli({"COPY", key + ":before", key, "REPLACE"});
    spend(other, 10);
    EXPECT_EQ(balance(store_), 99990);
}

TEST_F(RedisStoreTest, SlotKeysKeepTheHashTagWhateverTheUid) {
    struct Case {
        std::string gameType, uid, key;
    };
    const Case cases[] = {
        {"QORM", "a}b", "t:{4:QORMa%7Db}"},
        {"QO{RM", "1", "t:{5:QO%7BRM1}"},
        {"QORM", "%7D", "t:{4:QORM%257D}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(store_.SlotKeyName(c.gameType, c.uid), c.key);
        loop_.Run(store_.Create(c.gameType, c.uid, "x"));
        EXPECT_EQ(server_.Cli({"EXISTS", c.key}), "1");
        auto lease = loop_.Run(store_.Read(c.gameType, c.uid));
        ASSERT_NE(lease, nullptr);
        EXPECT_EQ(lease->cells().Token.Get(), "x");
    }
    EXPECT_EQ(store_.SlotKeyName("QORM", "a}b").find('}'), store_.SlotKeyName("QORM", "a}b").size() - 1);
}

// Another process changing the player between read and commit sends the spin back to its read:
// it is played again on the new state. Ten such conflicts and the spin is refused, changing nothing.
TEST_F(RedisStoreTest, ConflictsReplayTheOperationOnFreshStateAndTenRefuse) {
    const gamedata::GameData data =
        engine::testing::MakeGameData(engine::testing::ReelsOf({engine::testing::kNoWin}, 1.0),
                                      engine::testing::ReelsOf({engine::testing::kNoWin}, 1.0));
    const engine::Game game(data);
    Interfering store(store_, server_);
    const auth2::AuthRet who = Login(store);
    const ops::Caller caller{who.user().uid(), "QORM", who.token()};
    const std::string key = store_.SlotKeyName("QORM", caller.uid);
    slot::SpinReq req;
    req.set_bet(2);

    store.spoil = 3;
    slot::SpinRet ret = loop_.Run(ops::Spin(store, game, caller, req));
    EXPECT_EQ(ret.err(), "");
    EXPECT_EQ(store.commits, 4);
    EXPECT_EQ(ret.balance(), 100000 - 3000 - 2);  // played on the state the last read saw
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "96998");
    EXPECT_EQ(server_.Cli({"HGET", key, "spinCount"}), "1");

    store.spoil = 10;
    store.commits = 0;
    ret = loop_.Run(ops::Spin(store, game, caller, req));
    EXPECT_EQ(ret.err(), "server.busy");
    EXPECT_EQ(store.commits, ops::kMaxAttempts);
    EXPECT_EQ(server_.Cli({"HGET", key, "spinCount"}), "1");
    EXPECT_EQ(server_.Cli({"HGET", key, "spinBalance"}), "2");
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "86998");  // only the others' changes

    // The token is checked on every read.
    const ops::Caller wrong{caller.uid, "QORM", caller.token + "x"};
    EXPECT_EQ(loop_.Run(ops::Spin(store, game, wrong, req)).err(), "server.dlgq");
    EXPECT_EQ(loop_.Run(ops::Admit(store, wrong, ops::kSpinAdmission)).refusal, ops::Refusal::kToken);
}

// An operation may start from the slot as this process last committed it, without asking Redis;
// its commit (even of a refusal, which changes nothing) confirms the version, so nothing is ever
// decided on a state another process has changed since, nor a caller refused on a replaced token.
TEST_F(RedisStoreTest, OperationsStartedFromAKeptSlotNeverActOnStaleState) {
    const gamedata::GameData data =
        engine::testing::MakeGameData(engine::testing::ReelsOf({engine::testing::kNoWin}, 1.0),
                                      engine::testing::ReelsOf({engine::testing::kNoWin}, 1.0));
    const engine::Game game(data);
    redis::RedisStore other(StoreOptions(server_));
    other.Prepare();
    const auth2::AuthRet who = Login(store_);
    ops::Caller caller{who.user().uid(), "QORM", who.token()};
    const std::string key = store_.SlotKeyName("QORM", caller.uid);
    slot::SpinReq req;
    req.set_bet(2);
    const auto setBalance = [&](redis::RedisStore& store, double balance) {
        auto lease = loop_.Run(store.Read("QORM", caller.uid));
        lease->cells().Balance.Set(balance);
        ASSERT_TRUE(loop_.Run(store.Commit(*lease)));
    };

    // This process keeps a purse of 1; another tops it up: the spin is played, on the new purse.
    setBalance(store_, 1);
    setBalance(other, 50);
    slot::SpinRet ret = loop_.Run(ops::Spin(store_, game, caller, req));
    EXPECT_EQ(ret.err(), "");
    EXPECT_EQ(ret.balance(), 48);
    // This process keeps a purse of 48; another empties it: refused, nothing taken.
    setBalance(other, 1);
    EXPECT_EQ(loop_.Run(ops::Spin(store_, game, caller, req)).err(), "server.bz");
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "1");
    EXPECT_EQ(server_.Cli({"HGET", key, "spinCount"}), "1");

    // The slot expired and was made anew through another process: the new token plays here at
    // once, on the new slot.
    setBalance(store_, 10);
    server_.Cli({"DEL", key});
    ASSERT_TRUE(loop_.Run(other.Create("QORM", caller.uid, "fresh")));
    caller.token = "fresh";
    ret = loop_.Run(ops::Spin(store_, game, caller, req));
    EXPECT_EQ(ret.err(), "");
    EXPECT_EQ(ret.balance(), 100000 - 2);
    // And the old token no longer plays, kept slot or not.
    caller.token = who.token();
    EXPECT_EQ(loop_.Run(ops::Spin(store_, game, caller, req)).err(), "server.dlgq");
    EXPECT_EQ(server_.Cli({"HGET", key, "spinCount"}), "1");
}

// Two processes playing one player at once: the one whose commit found the slot changed has the
// next turn, so the other (which can commit straight from the slot it kept, one round trip ahead)
// cannot win every race; a turn is handed back by the claimant's next commit, even one that
// changes nothing, or lapses.
TEST_F(RedisStoreTest, AProcessWhoseCommitFoundTheSlotChangedHasTheNextTurn) {
    // A turn lasts a twentieth of the time-out: long enough here for a loaded machine's pauses.
    const auto timeout = std::chrono::milliseconds(120000);
    const int64_t turnMs = 6000;
    redis::RedisStore mine(StoreOptions(server_, 300, timeout)), other(StoreOptions(server_, 300, timeout));
    mine.Prepare();
    other.Prepare();
    const auth2::AuthRet who = Login(mine);
    const std::string uid = who.user().uid();
    const std::string key = mine.SlotKeyName("QORM", uid);
    const auto turnHeld = [&] { return server_.Cli({"HEXISTS", key, "turn"}) == "1"; };
    double balance = 0;
    const auto read = [&](redis::RedisStore& store) { return loop_.Run(store.Read("QORM", uid)); };
    const auto commit = [&](redis::RedisStore& store, player::Lease& lease, bool change = true) {
        if (change) lease.cells().Balance.Set(++balance);
        return loop_.Run(store.Commit(lease));
    };

    auto ours = read(mine);
    auto theirs = read(other);
    ASSERT_TRUE(commit(other, *theirs));
    EXPECT_FALSE(commit(mine, *ours));  // changed: the next turn is this process's
    EXPECT_TRUE(turnHeld());
    theirs = read(other);
    EXPECT_FALSE(commit(other, *theirs));  // not its turn, though the slot is as it read it
    ours = read(mine);
    ASSERT_TRUE(commit(mine, *ours));
    EXPECT_FALSE(turnHeld());
    theirs = read(other);
    EXPECT_TRUE(commit(other, *theirs));

    // Claimed, then a commit that changes nothing (a refusal) hands it back.
    ours = read(mine);
    theirs = read(other);
    ASSERT_TRUE(commit(other, *theirs));
    EXPECT_FALSE(commit(mine, *ours));
    EXPECT_TRUE(turnHeld());
    ours = read(mine);
    EXPECT_TRUE(commit(mine, *ours, false));
    EXPECT_FALSE(turnHeld());
    theirs = read(other);
    EXPECT_TRUE(commit(other, *theirs));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), std::to_string(int(balance)));

    // A claimant that never commits again holds the other up only until its turn lapses.
    ours = read(mine);
    theirs = read(other);
    ASSERT_TRUE(commit(other, *theirs));
    EXPECT_FALSE(commit(mine, *ours));
    {
        // The turn runs on Redis's clock: moved back by hand to where it has lapsed.
        const std::string turn = server_.Cli({"HGET", key, "turn"});
        const auto colon = turn.find(':');
        ASSERT_NE(colon, std::string::npos) << turn;
        const int64_t until = std::stoll(turn.substr(colon + 1));
        server_.Cli({"HSET", key, "turn", turn.substr(0, colon + 1) + std::to_string(until - turnMs - 1)});
    }
    theirs = read(other);
    EXPECT_TRUE(commit(other, *theirs));
    EXPECT_FALSE(turnHeld());

    // A turn field that is not one (written by hand), or one that would last for ages (a clock
    // that ran behind), holds nobody up.
    for (const std::string bad : {"not a turn", "1:99999999999999"}) {
        server_.Cli({"HSET", key, "turn", bad});
        theirs = read(other);
        EXPECT_TRUE(commit(other, *theirs)) << bad;
        EXPECT_FALSE(turnHeld());
    }
}

TEST_F(RedisStoreTest, IdleSlotsExpireAndReadsMoveTheDeadline) {
    redis::RedisStore brief(StoreOptions(server_, 1));
    brief.Prepare();
    loop_.Run(brief.Create("QORM", "1", "a"));
    loop_.Run(brief.Create("QORM", "2", "b"));
    // A slot lives the idle time and a tenth, at least a second more: 2 s here.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ASSERT_NE(loop_.Run(brief.Read("QORM", "2")), nullptr);
    }
    EXPECT_EQ(loop_.Run(brief.Read("QORM", "1")), nullptr);
    EXPECT_EQ(server_.Cli({"EXISTS", brief.SlotKeyName("QORM", "1")}), "0");
    // The idle time is the store's own: no expiry task, just the key's time to live.
    loop_.Run(store_.Create("QORM", "3", "c"));
    server_.Cli({"EXPIRE", store_.SlotKeyName("QORM", "3"), "5"});
    loop_.Run(store_.Read("QORM", "3"));
    EXPECT_GT(std::stoi(server_.Cli({"TTL", store_.SlotKeyName("QORM", "3")})), 250);
    // The heartbeat's token read moves the deadline as a read does, and tells a missing slot
    // from a slot without a token.
    server_.Cli({"EXPIRE", store_.SlotKeyName("QORM", "3"), "5"});
    EXPECT_EQ(loop_.Run(store_.ReadToken("QORM", "3")), std::optional<std::string>("c"));
    EXPECT_GT(std::stoi(server_.Cli({"TTL", store_.SlotKeyName("QORM", "3")})), 250);
    EXPECT_EQ(loop_.Run(store_.ReadToken("QORM", "1")), std::nullopt);
    server_.Cli({"HDEL", store_.SlotKeyName("QORM", "3"), "token"});
    EXPECT_EQ(loop_.Run(store_.ReadToken("QORM", "3")), std::optional<std::string>(""));
}

// The heartbeat's renewal of a slot this process made, read or committed within the tenth of the
// idle time that a slot lives beyond it asks nothing of Redis (the deadline is still more than the
// idle time away); past that, it asks and moves the deadline.
TEST_F(RedisStoreTest, AHeartbeatRenewsASlotOnlyOnceItsDeadlineIsWithinTheIdleTime) {
    ManualClock clock;
    redis::RedisStore store(StoreOptions(server_, 100), clock);
    store.Prepare();
    ASSERT_TRUE(loop_.Run(store.Create("QORM", "5", "e")));
    const std::string key = store.SlotKeyName("QORM", "5");
    EXPECT_EQ(server_.Cli({"TTL", key}), "110");
    server_.Cli({"EXPIRE", key, "50"});  // behind the store's back: it does not ask
    clock.Advance(std::chrono::seconds(9));
    EXPECT_EQ(loop_.Run(store.RenewToken("QORM", "5")), std::optional<std::string>("e"));
    EXPECT_EQ(server_.Cli({"TTL", key}), "50");
    // Past the tenth: asked, and moved.
    clock.Advance(std::chrono::seconds(2));
    EXPECT_EQ(loop_.Run(store.RenewToken("QORM", "5")), std::optional<std::string>("e"));
    EXPECT_EQ(server_.Cli({"TTL", key}), "110");
    // A read renews too, and so does a commit.
    server_.Cli({"EXPIRE", key, "50"});
    auto lease = loop_.Run(store.Read("QORM", "5"));
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(server_.Cli({"TTL", key}), "110");
    lease->cells().SpinCount.Add(1);
    clock.Advance(std::chrono::seconds(30));
    ASSERT_TRUE(loop_.Run(store.Commit(*lease)));
    lease.reset();
    server_.Cli({"EXPIRE", key, "50"});
    clock.Advance(std::chrono::seconds(5));
    EXPECT_EQ(loop_.Run(store.RenewToken("QORM", "5")), std::optional<std::string>("e"));
    EXPECT_EQ(server_.Cli({"TTL", key}), "50");
    // A commit within the slack leaves the deadline too; one past it moves it.
    const auto commitAt = [&](std::chrono::seconds later, bool withRound) {
        clock.Advance(later);
        auto l = loop_.Run(store.ReadToCommit("QORM", "5"));
        ASSERT_NE(l, nullptr);
        l->cells().SpinCount.Add(1);
        if (withRound)
            l->rounds().push_back({"QORM5/r" + std::to_string(l->cells().SpinCount.Get()), "round"});
        ASSERT_TRUE(loop_.Run(store.Commit(*l)));
    };
    commitAt(std::chrono::seconds(1), false);
    EXPECT_EQ(server_.Cli({"TTL", key}), "50");
    commitAt(std::chrono::seconds(10), false);
    EXPECT_EQ(server_.Cli({"TTL", key}), "110");
    // The rounds: their first commit gives them their keeping time and an hour; later commits
    // within the hour leave it, but for a list they find gone, which they make with it.
    const std::string rounds = key + ":rounds";
    const std::string keep = std::to_string(30 * 24 * 3600 + 3600);
    commitAt(std::chrono::seconds(1), true);
    EXPECT_EQ(server_.Cli({"TTL", rounds}), keep);
    server_.Cli({"EXPIRE", rounds, "500"});
    commitAt(std::chrono::seconds(1), true);
    EXPECT_EQ(server_.Cli({"TTL", rounds}), "500");
    EXPECT_EQ(server_.Cli({"LLEN", rounds}), "2");
    server_.Cli({"DEL", rounds});
    commitAt(std::chrono::seconds(1), true);
    EXPECT_EQ(server_.Cli({"TTL", rounds}), keep);
    server_.Cli({"EXPIRE", rounds, "500"});
    commitAt(std::chrono::seconds(3600), true);
    EXPECT_EQ(server_.Cli({"TTL", rounds}), keep);
    // Another process's heartbeat, which keeps nothing of the slot, asks.
    EXPECT_EQ(loop_.Run(store_.RenewToken("QORM", "5")), std::optional<std::string>("e"));
    EXPECT_GT(std::stoi(server_.Cli({"TTL", key})), 250);
    EXPECT_EQ(loop_.Run(store_.RenewToken("QORM", "6")), std::nullopt);
}

TEST_F(RedisStoreTest, FailuresAreBoundedRefusalsAndPlayResumesWhenRedisIsBack) {
    redis::RedisStore quick(StoreOptions(server_, 300, std::chrono::milliseconds(300)));
    quick.Prepare();
    const gamedata::GameData data =
        engine::testing::MakeGameData(engine::testing::ReelsOf({engine::testing::kNoWin}, 1.0),
                                      engine::testing::ReelsOf({engine::testing::kNoWin}, 1.0));
    const engine::Game game(data);
    const auth2::AuthRet who = Login(quick);
    const ops::Caller caller{who.user().uid(), "QORM", who.token()};
    slot::SpinReq req;
    req.set_bet(1);
    ASSERT_EQ(loop_.Run(ops::Spin(quick, game, caller, req)).err(), "");

    // Redis stops answering (paused): each request fails within the time-out, as the failure answer.
    server_.Pause();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop_.Run(ops::Spin(quick, game, caller, req)).err(), "server.busy");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    EXPECT_EQ(loop_.Run(ops::GetInfo(quick, caller, {})).ByteSizeLong(), 0u);
    EXPECT_EQ(Login(quick).ByteSizeLong(), 0u);
    try {
        loop_.Run(quick.Read("QORM", caller.uid));
        ADD_FAILURE() << "a read of a paused redis succeeded";
    } catch (const player::StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr(server_.Address()));
    }
    server_.Resume();

    // Back: after the back-off, play goes on from where it was.
    slot::SpinRet ret;
    for (int i = 0; i < 40; ++i) {
        ret = loop_.Run(ops::Spin(quick, game, caller, req));
        if (ret.err().empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(ret.err(), "");
    EXPECT_EQ(ret.balance(), 100000 - 2);

    // Restarted (its data gone, its scripts with it): logins work again.
    server_.Stop();
    EXPECT_EQ(Login(quick).ByteSizeLong(), 0u);
    server_.Start();
    std::string uid;
    for (int i = 0; i < 40 && uid.empty(); ++i) {
        uid = Login(quick).user().uid();
        if (uid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(uid, "100001");
}

// Redis held up (paused) with a commit already sent: the commit fails within the time-out, and
// when Redis runs it late, once back, it changes nothing: the failure answer was the truth.
TEST_F(RedisStoreTest, ACommitRunLateByAHeldUpRedisIsNeverApplied) {
    redis::RedisStore quick(StoreOptions(server_, 300, std::chrono::milliseconds(300)));
    quick.Prepare();
    const std::string uid = Login(quick).user().uid();
    const std::string key = quick.SlotKeyName("QORM", uid);
    const std::string version = server_.Cli({"HGET", key, "version"});
    auto lease = loop_.Run(quick.Read("QORM", uid));
    lease->cells().Balance.Add(-5);
    server_.Pause();
    EXPECT_THROW(loop_.Run(quick.Commit(*lease)), player::StoreError);
    server_.Resume();
    // What waited in Redis's socket runs as soon as it is back; give it that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server_.Cli({"HGET", key, "version"}), version);
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "100000");
    // And a commit in time still applies.
    auto again = loop_.Run(quick.Read("QORM", uid));
    again->cells().Balance.Add(-5);
    EXPECT_TRUE(loop_.Run(quick.Commit(*again)));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99995");
}

// A commit that goes unanswered is answered by what Redis holds, never by a guess: found applied
// (its reply was lost), kept unsettled and settled by the player's next read (Redis could not be
// asked either), or found not applied and fenced off (it was held up on its way).
TEST_F(RedisStoreTest, UnansweredCommitsAreAnsweredByWhatRedisHolds) {
    FaultProxy proxy(server_.Port());
    auto options = StoreOptions(server_, 300, std::chrono::milliseconds(400));
    options.addrs = {proxy.Address()};
    redis::RedisStore store(options);
    store.Prepare();
    const std::string uid = Login(store).user().uid();
    const std::string key = store.SlotKeyName("QORM", uid);
    using Flow = FaultProxy::Flow;
    const auto backOff = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
    // (After a failed connection, the next read waits out its back-off.)
    const auto spend = [&] {
        backOff();
        auto lease = loop_.Run(store.Read("QORM", uid));
        lease->cells().Balance.Add(-5);
        return lease;
    };

    // The reply is lost; a new connection asks, and finds the commit applied.
    auto lease = spend();
    proxy.Set(Flow::kPass, Flow::kDrop, false);
    EXPECT_TRUE(loop_.Run(store.Commit(*lease)));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99995");
    EXPECT_EQ(store.SharedState()->unsettled, 0);

    // Every reply is lost, the question's too: answered as failed and kept unsettled; the next read
    // settles it and shows the spend.
    lease = spend();
    proxy.Set(Flow::kPass, Flow::kDrop, true);
    EXPECT_THROW(loop_.Run(store.Commit(*lease)), player::StoreError);
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99990");
    EXPECT_EQ(store.SharedState()->unsettled, 1);
    proxy.Set(Flow::kPass, Flow::kPass, false);
    backOff();
    lease = loop_.Run(store.Read("QORM", uid));
    EXPECT_EQ(lease->cells().Balance.Get(), 99990);
    EXPECT_EQ(store.SharedState()->unsettled, 0);

    // The commit is held up on its way: the question finds it not applied and fences it off, so
    // that it changes nothing when it arrives after all.
    lease->cells().Balance.Add(-5);
    proxy.Set(Flow::kHold, Flow::kPass, false);
    EXPECT_THROW(loop_.Run(store.Commit(*lease)), player::StoreError);
    const std::string fenced = server_.Cli({"HGET", key, "version"});
    proxy.Set(Flow::kPass, Flow::kPass, false);  // delivers it
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99990");
    EXPECT_EQ(server_.Cli({"HGET", key, "version"}), fenced);
    // And play goes on.
    lease = spend();
    EXPECT_TRUE(loop_.Run(store.Commit(*lease)));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99985");
}

// A write that its primary took and its replica did not confirm, while the primary still lists the
// replica (cut off, or lagging: a failover now would promote it without the write), is neither a
// success nor a failure yet: answered as failed, kept unsettled, and settled once the replica has
// it. A primary whose replica is gone for good is degraded, and its writes stand.
TEST_F(RedisStoreTest, AWriteItsReplicaDidNotConfirmIsInDoubtUntilTheReplicaHasIt) {
    RedisServer::Options replicaOptions;
    replicaOptions.args = {"--replicaof", "127.0.0.1", std::to_string(server_.Port())};
    RedisServer replica(replicaOptions);
    const auto replicaOnline = [&] {
        return server_.Cli({"INFO", "replication"}).find("state=online") != std::string::npos;
    };
    for (int i = 0; i < 300 && !replicaOnline(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(replicaOnline());
    // (Time enough for a replica to confirm on a loaded machine: WAIT waits a quarter of it.)
    auto options = StoreOptions(server_, 300, std::chrono::milliseconds(2000));
    options.minReplicas = 1;
    redis::RedisStore store(options);
    store.Prepare();
    const std::string uid = Login(store).user().uid();
    const std::string key = store.SlotKeyName("QORM", uid);
    auto lease = loop_.Run(store.Read("QORM", uid));
    lease->cells().Balance.Add(-5);
    EXPECT_TRUE(loop_.Run(store.Commit(*lease)));  // confirmed by the replica

    replica.Pause();
    lease = loop_.Run(store.Read("QORM", uid));
    lease->cells().Balance.Add(-5);
    EXPECT_THROW(loop_.Run(store.Commit(*lease)), player::StoreError);
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99990");  // on the primary only
    EXPECT_EQ(store.SharedState()->unsettled, 1);
    EXPECT_EQ(store.SharedState()->degradedNodes, 0);
    // Nothing is built on it while it is in doubt.
    EXPECT_THROW(loop_.Run(store.Read("QORM", uid)), player::StoreError);

    replica.Resume();
    for (int i = 0; i < 100 && replica.Cli({"HGET", key, "balance"}) != "99990"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lease = loop_.Run(store.Read("QORM", uid));
    EXPECT_EQ(lease->cells().Balance.Get(), 99990);
    EXPECT_EQ(store.SharedState()->unsettled, 0);

    // The replica gone: the primary lists none, is degraded, and its writes stand.
    replica.Stop(/*kill=*/true);
    for (int i = 0;
         i < 100 && server_.Cli({"INFO", "replication"}).find("connected_slaves:0") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    lease->cells().Balance.Add(-5);
    EXPECT_TRUE(loop_.Run(store.Commit(*lease)));
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), "99985");
    EXPECT_EQ(store.SharedState()->degradedNodes, 1);
}

// What became of each unanswered commit, as the store tells its observer.
class UnansweredBook final : public Observer {
  public:
    void CommitUnanswered(UnansweredCommit outcome) noexcept override { outcomes.push_back(outcome); }
    std::vector<UnansweredCommit> outcomes;
};

// A commit sent from a slot the process kept, which other processes have since written many times
// over, is lost on its way: the versions Redis keeps no longer reach back to it, and the process's
// own last write tells that it did not apply.
TEST_F(RedisStoreTest, AnUnansweredCommitFromALongOutdatedSlotIsFoundNotApplied) {
    FaultProxy proxy(server_.Port());
    auto options = StoreOptions(server_, 300, std::chrono::milliseconds(400));
    options.addrs = {proxy.Address()};
    redis::RedisStore mine(options);
    mine.Prepare();
    UnansweredBook book;
    mine.Observe(&book);
    const std::string uid = Login(mine).user().uid();
    const std::string key = mine.SlotKeyName("QORM", uid);
    auto lease = loop_.Run(mine.Read("QORM", uid));
    lease->cells().Balance.Add(-1);
    ASSERT_TRUE(loop_.Run(mine.Commit(*lease)));  // kept by this process at this version
    lease.reset();
    for (int i = 0; i < 10; ++i) {  // another process writes ten times
        auto other = loop_.Run(store_.Read("QORM", uid));
        other->cells().Balance.Add(-10);
        ASSERT_TRUE(loop_.Run(store_.Commit(*other)));
    }
    const std::string balance = server_.Cli({"HGET", key, "balance"});
    auto stale = loop_.Run(mine.ReadToCommit("QORM", uid));
    stale->cells().Balance.Add(-5);
    proxy.Set(FaultProxy::Flow::kDrop, FaultProxy::Flow::kPass, false);
    EXPECT_THROW(loop_.Run(mine.Commit(*stale)), player::StoreError);
    ASSERT_EQ(book.outcomes.size(), 1u);
    EXPECT_EQ(book.outcomes[0], UnansweredCommit::kNotApplied);
    EXPECT_EQ(server_.Cli({"HGET", key, "balance"}), balance);
}

TEST_F(RedisStoreTest, LostScriptsAreLoadedAgain) {
    loop_.Run(store_.Create("QORM", "1", "a"));
    server_.Cli({"SCRIPT", "FLUSH"});
    auto lease = loop_.Run(store_.Read("QORM", "1"));
    lease->cells().Bet.Set(5);
    EXPECT_TRUE(loop_.Run(store_.Commit(*lease)));
    EXPECT_EQ(server_.Cli({"HGET", store_.SlotKeyName("QORM", "1"), "bet"}), "5");
    EXPECT_EQ(loop_.Run(store_.NextUid()), 100001);
}

TEST_F(RedisStoreTest, MalformedStoredValuesAreFailuresNotGuesses) {
    const auth2::AuthRet who = Login(store_);
    const ops::Caller caller{who.user().uid(), "QORM", who.token()};
    // Written as a writer would (a new version), so that the slot the login kept is not taken.
    server_.Cli({"HSET", store_.SlotKeyName("QORM", caller.uid), "balance", "lots", "version", "1"});
    EXPECT_THROW(loop_.Run(store_.Read("QORM", caller.uid)), player::StoreError);
    EXPECT_EQ(loop_.Run(ops::GetInfo(store_, caller, {})).ByteSizeLong(), 0u);
}

TEST(RedisStorePassword, IsSentAndNeverShown) {
    RedisServer::Options withPassword;
    withPassword.password = "s3cret-pw";
    RedisServer server(withPassword);
    Loop loop;
    auto options = StoreOptions(server);
    options.password = "s3cret-pw";
    redis::RedisStore good(options);
    good.Prepare();
    EXPECT_EQ(loop.Run(good.NextUid()), 100001);

    options.password = "wrong-pw";
    redis::RedisStore bad(options);
    try {
        bad.Prepare();
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const player::StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr(server.Address()));
        EXPECT_THAT(e.what(), Not(HasSubstr("wrong-pw")));
    }
    options.password.clear();
    redis::RedisStore none(options);
    EXPECT_THROW(none.Prepare(), player::StoreError);
}

TEST(RedisStoreStart, UnreachableRedisFailsPrepareNamingTheAddress) {
    redis::RedisStore::Options o;
    o.addrs = {"127.0.0.1:" + std::to_string(FreeLoopbackPort())};
    o.timeout = std::chrono::milliseconds(300);
    redis::RedisStore store(o);
    try {
        store.Prepare();
        ADD_FAILURE() << "prepared without redis";
    } catch (const player::StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr(o.addrs[0]));
    }
    o.addrs = {"not an address:x"};
    EXPECT_THROW(redis::RedisStore{o}, player::StoreError);
}

}  // namespace
}  // namespace qorm::testing
