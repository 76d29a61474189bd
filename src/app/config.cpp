/*
 * Turns a command line into a configuration path, and YAML text into a checked PXGConfig.
 * InitConfig goes through ConfigPath and ReadConfigFile to ParseConfig, where yaml-cpp builds a
 * node tree and Decode walks it section by section. The section decoders look a key up with Field
 * and pass the node to a typed decoder, which leaves its target's default alone when the node is
 * absent and throws through Fail when it cannot convert. Range checks follow the decoding, so they
 * cover defaults as well as given values. On the flag side, CLI11 does the parsing while GoSyntax,
 * Stray and GoUsage give it Go's syntax, messages and usage text.
 */
#include "app/config.hpp"

#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace qorm::app {
namespace {

// The size test comes first because std::equal is given no end for `b`. The casts keep
// std::tolower away from negative char values, for which it is undefined.
bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The value under `name` in a mapping: an exact key first, else the first key equal without regard
// to case. An undefined node when there is none.
YAML::Node Field(const YAML::Node& map, std::string_view name) {
    // A missing section arrives here as an undefined node and gives undefined fields in turn, so
    // callers can look up nested keys without testing each level.
    if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    YAML::Node folded(YAML::NodeType::Undefined);
    bool haveFolded = false;
    for (const auto& kv : map) {
        if (!kv.first.IsScalar()) continue;
        const std::string& key = kv.first.Scalar();
        if (key == name) return kv.second;
        // Only the first folded match is kept, and the loop runs on in case an exact key follows:
        // with "level", "LEVEL" and "Level" in that order, "Level" wins; without the last, "level"
        // does.
        if (!haveFolded && EqualFold(key, name)) {
            folded = kv.second;
            haveFolded = true;
        }
    }
    return folded;
}

// A key with nothing after it is null in YAML and counts as not given, so "TimeoutMs:" keeps the
// default just as leaving the line out does.
bool Absent(const YAML::Node& n) { return !n.IsDefined() || n.IsNull(); }

// Callers rule out absent nodes first, which is why a node that is neither a scalar nor a mapping
// can be called a sequence.
[[noreturn]] void Fail(std::string_view field, std::string_view want, const YAML::Node& n) {
    std::string got = n.IsScalar() ? "'" + n.Scalar() + "'" : (n.IsMap() ? "a mapping" : "a sequence");
    throw ConfigDecodeError("'" + std::string(field) + "' expected " + std::string(want) + ", got " + got);
}

// The scalar's own spelling is taken, so 007 stays "007". A quoted empty text does replace the
// default, unlike a null.
void DecodeText(const YAML::Node& n, std::string_view field, std::string& out) {
    if (Absent(n)) return;
    if (!n.IsScalar()) Fail(field, "a text", n);
    out = n.Scalar();
}

// Words outside both lists, such as "yes" or "on", give nullopt and leave the decision to the
// caller; the empty text is false.
std::optional<bool> ParseBoolWord(std::string_view s) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False", ""};
    if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
    if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
    return std::nullopt;
}

// A whole number written in decimal, or with a 0x, 0o or 0b prefix, or in C-style octal; "_" may
// separate digits.
std::optional<int64_t> ParseInteger(std::string_view s) {
    // Underscores are dropped wherever they stand, before sign and prefix are looked at: "1_000"
    // becomes "1000".
    std::string digits;
    for (char c : s)
        if (c != '_') digits.push_back(c);
    if (digits.empty()) return std::nullopt;
    size_t pos = 0;
    bool neg = false;
    // One sign is taken off here. A second one, as in "--5", is refused later, since from_chars
    // accepts no sign for an unsigned type.
    if (digits[0] == '+' || digits[0] == '-') {
        neg = digits[0] == '-';
        pos = 1;
    }
    int base = 10;
    std::string_view body(digits);
    body.remove_prefix(pos);
    // The size test asks for at least one character after the prefix. A bare "0x" therefore falls
    // to the octal branch, where "x" is no digit and the text is refused.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        base = 16;
        body.remove_prefix(2);
    } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
        base = 8;
        body.remove_prefix(2);
    } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
        base = 2;
        body.remove_prefix(2);
    } else if (body.size() > 1 && body[0] == '0') {
        // "010" is 8. A lone "0" does not come here and stays decimal, as removing its only digit
        // would leave nothing to parse.
        base = 8;
        body.remove_prefix(1);
    }
    // Reached with an empty body when the text was only a sign.
    if (body.empty()) return std::nullopt;
    uint64_t mag = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
    // Refuses magnitudes beyond 64 bits and also trailing characters: "12ab" parses as 12 but
    // stops before the end.
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    if (neg) {
        // The negative side reaches one further than the positive, to 2^63. Negating in unsigned
        // arithmetic lets that magnitude become the lowest int64_t without a signed overflow.
        if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - mag);
    }
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(mag);
}

// The whole text must be one finite number. errno is cleared beforehand because strtod sets it on
// a range error but does not reset it on success; "1e999", "inf" and "nan" all give nullopt.
std::optional<double> ParseReal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string text(s);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Words are tried before numbers, and any number other than zero is true: "2" and "0.5" give true,
// "0x0" gives false, "maybe" fails.
void DecodeBool(const YAML::Node& n, std::string_view field, bool& out) {
    if (Absent(n)) return;
    if (!n.IsScalar()) Fail(field, "a truth value", n);
    const std::string& s = n.Scalar();
    if (auto b = ParseBoolWord(s)) {
        out = *b;
    } else if (auto i = ParseInteger(s)) {
        out = *i != 0;
    } else if (auto r = ParseReal(s)) {
        out = *r != 0;
    } else {
        Fail(field, "a truth value", n);
    }
}

template <typename Int>
void DecodeInt(const YAML::Node& n, std::string_view field, Int& out) {
    if (Absent(n)) return;
    if (!n.IsScalar()) Fail(field, "a whole number", n);
    const std::string& s = n.Scalar();
    std::optional<int64_t> v;
    if (s.empty()) {
        // A quoted empty text is 0, not the default. A field that must be above 0 then fails its
        // range check, where a null would have kept the default.
        v = 0;
    } else if (auto i = ParseInteger(s)) {
        v = i;
    } else if (s == "true" || s == "True" || s == "TRUE") {
        v = 1;
    } else if (s == "false" || s == "False" || s == "FALSE") {
        v = 0;
    } else if (auto r = ParseReal(s); r && std::abs(*r) < 9.2e18) {
        // The cast drops the fraction: "2.9" gives 2 and "1e3" gives 1000. The bound in the
        // condition lies just below 2^63 (about 9.22e18), as casting a double outside int64_t's
        // range is undefined.
        v = static_cast<int64_t>(*r);
    }
    // Catches both a text that no branch could read and a value too large or small for a narrower
    // Int, so the cast below cannot change the number.
    if (!v || *v < std::numeric_limits<Int>::min() || *v > std::numeric_limits<Int>::max()) {
        Fail(field, "a whole number", n);
    }
    out = static_cast<Int>(*v);
}

// Pieces are kept exactly as written, with spaces and empties: "a, b," gives "a", " b" and "". An
// empty input would give one empty piece, so the caller tests for that first.
void SplitCommas(const std::string& s, std::vector<std::string>& out) {
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

void DecodeTextList(const YAML::Node& n, std::string_view field, std::vector<std::string>& out) {
    if (Absent(n)) return;
    // The given list replaces the default instead of adding to it. Since this runs after the
    // absence test, a quoted empty text yields an empty list, while a null keeps the default.
    out.clear();
    if (n.IsScalar()) {
        if (!n.Scalar().empty()) SplitCommas(n.Scalar(), out);
        return;
    }
    if (!n.IsSequence()) Fail(field, "a list of texts", n);
    for (const auto& item : n) {
        // A fresh text per item, because DecodeText leaves it untouched for a null item, which is
        // then added as an empty text.
        std::string s;
        DecodeText(item, field, s);
        out.push_back(std::move(s));
    }
}

// Must run before Field is used on the node: Field finds no keys in a scalar or sequence, so a
// misplaced value would otherwise pass silently as a section of defaults.
void ExpectMap(const YAML::Node& n, std::string_view field) {
    if (!Absent(n) && !n.IsMap()) Fail(field, "a mapping", n);
}

// An absent section leaves LogConfig's own defaults. The level and output texts are passed on
// without a check of their values.
log::LogConfig DecodeLogger(const YAML::Node& n) {
    log::LogConfig c;
    ExpectMap(n, "Logger");
    YAML::Node file = Field(n, "LogFileConfig");
    ExpectMap(file, "LogFileConfig");
    DecodeBool(Field(file, "Enable"), "LogFileConfig.Enable", c.LogFileConfig.Enable);
    DecodeText(Field(file, "Filename"), "LogFileConfig.Filename", c.LogFileConfig.Filename);
    DecodeInt(Field(file, "MaxSize"), "LogFileConfig.MaxSize", c.LogFileConfig.MaxSize);
    DecodeInt(Field(file, "MaxAge"), "LogFileConfig.MaxAge", c.LogFileConfig.MaxAge);
    DecodeInt(Field(file, "MaxBackups"), "LogFileConfig.MaxBackups", c.LogFileConfig.MaxBackups);
    DecodeBool(Field(file, "LocalTime"), "LogFileConfig.LocalTime", c.LogFileConfig.LocalTime);
    DecodeBool(Field(file, "Compress"), "LogFileConfig.Compress", c.LogFileConfig.Compress);
    DecodeText(Field(file, "Level"), "LogFileConfig.Level", c.LogFileConfig.Level);
    YAML::Node kafka = Field(n, "LogKafkaConfig");
    ExpectMap(kafka, "LogKafkaConfig");
    DecodeBool(Field(kafka, "Enable"), "LogKafkaConfig.Enable", c.LogKafkaConfig.Enable);
    DecodeText(Field(kafka, "Topic"), "LogKafkaConfig.Topic", c.LogKafkaConfig.Topic);
    DecodeInt(Field(kafka, "Partition"), "LogKafkaConfig.Partition", c.LogKafkaConfig.Partition);
    DecodeTextList(Field(kafka, "Addrs"), "LogKafkaConfig.Addrs", c.LogKafkaConfig.Addrs);
    DecodeText(Field(kafka, "Level"), "LogKafkaConfig.Level", c.LogKafkaConfig.Level);
    DecodeText(Field(n, "Stdout"), "Stdout", c.Stdout);
    DecodeText(Field(n, "Level"), "Level", c.Level);
    return c;
}

// Apart from Kind, the fields are all decoded before the first range check, so a value of the
// wrong kind is reported ahead of one out of range.
StoreSection DecodeStore(const YAML::Node& n) {
    StoreSection s;
    ExpectMap(n, "QORM.Store");
    DecodeText(Field(n, "Kind"), "QORM.Store.Kind", s.Kind);
    // Lowering the stored value, not just a copy, lets later code compare Kind exactly: "Redis" is
    // kept as "redis".
    std::transform(s.Kind.begin(), s.Kind.end(), s.Kind.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Needed for a quoted empty Kind, as a null or missing one has already kept the default.
    if (s.Kind.empty()) s.Kind = "memory";
    if (s.Kind != "memory" && s.Kind != "redis") {
        throw ConfigDecodeError("QORM.Store.Kind: want memory or redis, got \"" + s.Kind + "\"");
    }
    DecodeTextList(Field(n, "Addrs"), "QORM.Store.Addrs", s.Addrs);
    DecodeText(Field(n, "Password"), "QORM.Store.Password", s.Password);
    DecodeText(Field(n, "KeyPrefix"), "QORM.Store.KeyPrefix", s.KeyPrefix);
    DecodeInt(Field(n, "IdleSeconds"), "QORM.Store.IdleSeconds", s.IdleSeconds);
    DecodeInt(Field(n, "ExpiryPeriodMs"), "QORM.Store.ExpiryPeriodMs", s.ExpiryPeriodMs);
    DecodeInt(Field(n, "TimeoutMs"), "QORM.Store.TimeoutMs", s.TimeoutMs);
    DecodeBool(Field(n, "Cluster"), "QORM.Store.Cluster", s.Cluster);
    DecodeInt(Field(n, "MinReplicas"), "QORM.Store.MinReplicas", s.MinReplicas);
    // Zero is allowed here, where it means no waiting for replicas; the three durations below have
    // no such meaning for zero and must be positive.
    if (s.MinReplicas < 0) throw ConfigDecodeError("QORM.Store.MinReplicas: want 0 or more");
    if (s.IdleSeconds <= 0) throw ConfigDecodeError("QORM.Store.IdleSeconds: want a number above 0");
    if (s.ExpiryPeriodMs <= 0) throw ConfigDecodeError("QORM.Store.ExpiryPeriodMs: want a number above 0");
    if (s.TimeoutMs <= 0) throw ConfigDecodeError("QORM.Store.TimeoutMs: want a number above 0");
    return s;
}

std::vector<OperatorSection> DecodeOperators(const YAML::Node& n) {
    std::vector<OperatorSection> operators;
    if (Absent(n)) return operators;
    // A single operator may be given without the list around it.
    std::vector<YAML::Node> items;
    if (n.IsSequence()) {
        for (const YAML::Node& item : n) items.push_back(item);
    } else {
        // Anything that is not a sequence comes here, so a plain text is refused by ExpectMap
        // below as item 0.
        items.push_back(n);
    }
    for (size_t i = 0; i < items.size(); ++i) {
        // The index counts from 0, so a fault in the second operator's name reads
        // "QORM.Operators[1].Name".
        const std::string at = "QORM.Operators[" + std::to_string(i) + "]";
        ExpectMap(items[i], at);
        OperatorSection o;
        DecodeText(Field(items[i], "Name"), at + ".Name", o.Name);
        DecodeText(Field(items[i], "WalletUrl"), at + ".WalletUrl", o.WalletUrl);
        DecodeText(Field(items[i], "Secret"), at + ".Secret", o.Secret);
        DecodeText(Field(items[i], "Currency"), at + ".Currency", o.Currency);
        DecodeInt(Field(items[i], "Decimals"), at + ".Decimals", o.Decimals);
        DecodeInt(Field(items[i], "TimeoutMs"), at + ".TimeoutMs", o.TimeoutMs);
        DecodeText(Field(items[i], "CaFile"), at + ".CaFile", o.CaFile);
        // An empty list item passes ExpectMap as absent and is refused here, since these three
        // fields have no default.
        if (o.Name.empty() || o.WalletUrl.empty() || o.Secret.empty()) {
            throw ConfigDecodeError(at + ": Name, WalletUrl and Secret are needed");
        }
        if (o.Decimals < 0 || o.Decimals > 9) throw ConfigDecodeError(at + ".Decimals: want 0 to 9");
        if (o.TimeoutMs <= 0) throw ConfigDecodeError(at + ".TimeoutMs: want a number above 0");
        // Names must be unique, compared with regard to letter case. Testing against the operators
        // already accepted makes the later of two the one reported.
        for (const OperatorSection& other : operators) {
            if (other.Name == o.Name) throw ConfigDecodeError(at + ": a second operator named " + o.Name);
        }
        operators.push_back(std::move(o));
    }
    return operators;
}

// An empty document returns the defaults at once. Otherwise sections are decoded in a fixed order
// and the first fault ends the decoding, so one run reports one fault.
PXGConfig Decode(const YAML::Node& root) {
    PXGConfig c;
    if (Absent(root)) return c;
    if (!root.IsMap()) Fail("(top level)", "a mapping", root);
    DecodeText(Field(root, "Sname"), "Sname", c.Sname);
    c.Logger = DecodeLogger(Field(root, "Logger"));
    YAML::Node qorm = Field(root, "QORM");
    ExpectMap(qorm, "QORM");
    YAML::Node server = Field(qorm, "Server");
    ExpectMap(server, "QORM.Server");
    DecodeText(Field(server, "Listen"), "QORM.Server.Listen", c.QORM.Server.Listen);
    DecodeText(Field(server, "Name"), "QORM.Server.Name", c.QORM.Server.Name);
    DecodeText(Field(server, "Web"), "QORM.Server.Web", c.QORM.Server.Web);
    DecodeInt(Field(server, "MaxConnections"), "QORM.Server.MaxConnections", c.QORM.Server.MaxConnections);
    if (c.QORM.Server.MaxConnections <= 0)
        throw ConfigDecodeError("QORM.Server.MaxConnections: want a number above 0");
    c.QORM.Store = DecodeStore(Field(qorm, "Store"));
    YAML::Node admin = Field(qorm, "Admin");
    ExpectMap(admin, "QORM.Admin");
    DecodeText(Field(admin, "Listen"), "QORM.Admin.Listen", c.QORM.Admin.Listen);
    DecodeText(Field(admin, "Token"), "QORM.Admin.Token", c.QORM.Admin.Token);
    YAML::Node rounds = Field(qorm, "Rounds");
    ExpectMap(rounds, "QORM.Rounds");
    // A reference into `c`, so the values decoded below land in the returned configuration.
    RoundsSection& r = c.QORM.Rounds;
    DecodeInt(Field(rounds, "Kept"), "QORM.Rounds.Kept", r.Kept);
    DecodeInt(Field(rounds, "KeepDays"), "QORM.Rounds.KeepDays", r.KeepDays);
    if (r.Kept < 1 || r.Kept > 1000) throw ConfigDecodeError("QORM.Rounds.Kept: want 1 to 1000");
    if (r.KeepDays < 1) throw ConfigDecodeError("QORM.Rounds.KeepDays: want a number above 0");
    YAML::Node kafka = Field(rounds, "Kafka");
    ExpectMap(kafka, "QORM.Rounds.Kafka");
    DecodeTextList(Field(kafka, "Addrs"), "QORM.Rounds.Kafka.Addrs", r.Kafka.Addrs);
    DecodeText(Field(kafka, "Topic"), "QORM.Rounds.Kafka.Topic", r.Kafka.Topic);
    DecodeInt(Field(kafka, "OutboxMax"), "QORM.Rounds.Kafka.OutboxMax", r.Kafka.OutboxMax);
    // A quoted empty topic falls back to the default name. The checks after it apply even when no
    // brokers are listed.
    if (r.Kafka.Topic.empty()) r.Kafka.Topic = "qorm-rounds";
    if (r.Kafka.OutboxMax < 1) throw ConfigDecodeError("QORM.Rounds.Kafka.OutboxMax: want a number above 0");
    DecodeInt(Field(kafka, "GraceMs"), "QORM.Rounds.Kafka.GraceMs", r.Kafka.GraceMs);
    DecodeInt(Field(kafka, "SweepMs"), "QORM.Rounds.Kafka.SweepMs", r.Kafka.SweepMs);
    if (r.Kafka.GraceMs < 1 || r.Kafka.SweepMs < 1)
        throw ConfigDecodeError("QORM.Rounds.Kafka: GraceMs and SweepMs want numbers above 0");
    c.QORM.Operators = DecodeOperators(Field(qorm, "Operators"));
    return c;
}

// The usage text in the layout of Go's flag package, which operators of these servers know: every
// listed flag with its value's kind, description and default. The help flag is not listed.
std::string GoUsage(const CLI::App* app, const std::string&, CLI::AppFormatMode) {
    std::string u = "Usage of " + app->get_name() + ":\n";
    // An empty group is how ConfigPath marks its help option, and this filter keeps that option
    // out of the list.
    for (const CLI::Option* o :
         app->get_options([](const CLI::Option* o) { return !o->get_group().empty(); })) {
        u += "  -" + o->get_single_name() + " " + o->get_type_name() + "\n    \t" + o->get_description() +
             " (default \"" + o->get_default_str() + "\")\n";
    }
    return u;
}

// Go's flag syntax in CLI11's terms: "-name" means "--name" (a one-letter "-h" is CLI11's own short
// form); "--name=" gives the empty value, where CLI11 would take the next argument; "--" ends the
// flags unless it is the value of the flag before it.
std::vector<std::string> GoSyntax(const CLI::App& app, const std::vector<std::string>& args) {
    // Looks the name up among the options registered on `app`. The help option expects no items,
    // so the argument after it is not taken as its value.
    auto takesValue = [&app](const std::string& name) {
        const CLI::Option* o = app.get_option_no_throw(name);
        return o != nullptr && o->get_items_expected_min() > 0;
    };
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        if (a == "--") break;
        // "-config" becomes "--config"; "-h" is too short, and "-=x" is left as it is for Stray to
        // report.
        if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a[1] != '=') a.insert(0, "-");
        // Holds when the first "=" is also the last character. "--config=" is passed on as
        // "--config" and a separate empty text.
        if (a.starts_with("--") && a.find('=') == a.size() - 1 && takesValue(a.substr(0, a.size() - 1))) {
            a.pop_back();
            out.push_back(a);
            out.emplace_back();
            continue;
        }
        out.push_back(a);
        // Stepping `i` over the value keeps it from being read as a flag or as the end mark: in
        // "-config --" the "--" is the value. A flag in last place goes out alone and makes the
        // parse fail for want of a value.
        if (takesValue(a) && i + 1 < args.size()) out.push_back(args[++i]);  // whatever it looks like
    }
    return out;
}

// The first argument CLI11 left over that Go reads as a flag: its fault, or nothing.
std::optional<std::string> Stray(const CLI::App& app) {
    for (const std::string& a : app.remaining()) {
        // Bare words and a single "-" are passed over, so extra plain arguments are no fault.
        if (a.size() < 2 || a[0] != '-') continue;  // not a flag
        std::string_view name(a);
        name.remove_prefix(name.starts_with("--") ? 2 : 1);
        // "---x" leaves "-x" once two dashes are removed, which is bad syntax, as is "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + a;
        // The value is cut off and one dash is printed however many were typed: "--foo=3" is
        // reported as "-foo".
        return "flag provided but not defined: -" + std::string(name.substr(0, name.find('=')));
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path ConfigPath(std::string_view cfgName, std::string_view cmdName,
                                 const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                 std::string_view program) {
    // Worked out on the text of the path alone, without looking at the disk: from /srv/app/bin the
    // folder is /srv/conf.
    const std::filesystem::path dir = (cwd / "../../conf").lexically_normal();
    const std::string def =
        (dir / std::filesystem::path(std::string(cfgName)).relative_path()).lexically_normal().string();

    // Only the first argument that ends with the flag's name, and the one after it, are parsed;
    // without one, every argument is.
    std::vector<std::string> parse = args;
    for (size_t i = 0; i < args.size(); ++i) {
        // "-config" matches but "--config=b.yml" does not, as it ends with the value; in that case
        // the full argument list is parsed. With "-config b.yml -z" the "-z" is cut away and not
        // reported.
        if (args[i].ends_with(cmdName)) {
            parse.assign(args.begin() + static_cast<std::ptrdiff_t>(i),
                         args.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, args.size())));
            break;
        }
    }

    // Faults are reported in the order of the arguments, the first one ending the parse: a flag
    // that must fault or call for help looks at what CLI11 left over before it.
    CLI::App app("", std::string(program));
    app.formatter_fn(GoUsage);
    // Removes CLI11's built-in help option, whose names would clash with the one added below.
    app.set_help_flag();
    // Unknown arguments are collected instead of thrown, so that Stray can word the fault in Go's
    // manner.
    app.allow_extras();
    std::string value = def;
    // With the flag given twice the last value counts. `value` starts as the default path and
    // stays so when the flag is missing.
    app.add_option("--" + std::string(cmdName), value, "config file")
        ->type_name("string")
        ->default_str(def)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto fault = [&app](const std::string& why) { return FlagError(why + "\n" + app.help()); };
    // Triggering during the parse runs the callback as soon as the flag is met, when only earlier
    // leftovers are known: "-x -h" reports -x, "-h -x" reports the help request. FlagError is not
    // a CLI11 error, so it passes the catch below.
    app.add_option(
           "-h,--h,--help",
           [&](const CLI::results_t&) -> bool { throw fault(Stray(app).value_or("flag: help requested")); })
        ->expected(0)
        ->trigger_on_parse()
        ->group("");

    // Must follow both add_option calls, since GoSyntax asks `app` which flags take a value.
    std::vector<std::string> given = GoSyntax(app, parse);
    std::reverse(given.begin(), given.end());  // CLI11 reads from the back
    try {
        app.parse(std::move(given));
    } catch (const CLI::ArgumentMismatch&) {  // the flag is the last argument, without its value
        throw fault(Stray(app).value_or("flag needs an argument: -" + std::string(cmdName)));
    }
    // A parse that succeeds may still have left unknown flags behind; the first of them is the
    // fault.
    if (auto stray = Stray(app)) throw fault(*stray);

    // The default already holds the folder. Joining it again would turn /srv/conf/server.yml into
    // /srv/conf/srv/conf/server.yml.
    if (value == def) return value;
    // Another name is always taken inside the configuration folder, even an absolute one.
    std::filesystem::path rel = std::filesystem::path(value).relative_path();
    // With the folder /srv/conf, "sub/b.yml" gives /srv/conf/sub/b.yml and "/etc/b.yml" gives
    // /srv/conf/etc/b.yml.
    return (dir / rel).lexically_normal();
}

// Loading and decoding have separate try blocks so that a yaml-cpp exception is reported by the
// stage it came from. A ConfigDecodeError thrown by Decode is no YAML::Exception and passes
// through unchanged.
PXGConfig ParseConfig(std::string_view yaml) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml));
    } catch (const YAML::Exception& e) {
        throw ConfigReadError(e.what());
    }
    try {
        return Decode(root);
    } catch (const YAML::Exception& e) {
        throw ConfigDecodeError(e.what());
    }
}

PXGConfig ReadConfigFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ConfigReadError("open " + path.string() + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    // An empty file sets the fail bit on `text`, not on `in`, so it goes on as an empty text and
    // yields the defaults.
    text << in.rdbuf();
    if (in.bad()) throw ConfigReadError("read " + path.string() + ": " + std::strerror(errno));
    return ParseConfig(text.str());
}

// The first argument serves as the default name and also stays in `args`; as a bare word it is
// simply left over in ConfigPath's parse.
PXGConfig InitConfig(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    std::string cfgName = args.empty() ? "server.yml" : args.front();
    return ReadConfigFile(ConfigPath(cfgName, "config", args, cwd));
}

}  // namespace qorm::app
