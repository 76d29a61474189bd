/*
 * Checks how command-line arguments become the path of a config file, and how YAML text becomes a
 * PXGConfig. The ConfigPath tests run tables of argument lists against one fixed directory and
 * compare the path returned or the text of the FlagError thrown. The ParseConfig tests feed YAML
 * written in the source and compare decoded fields and defaults. They also keep two failures
 * apart: ConfigReadError for text that is not YAML or a file that cannot be read,
 * ConfigDecodeError for YAML whose values do not fit. The tests share no state, so their order
 * does not matter.
 */
#include "app/config.hpp"

#include <gtest/gtest.h>

namespace qorm::app {
namespace {

TEST(ConfigPath, LocatesFileFromWorkingDirectoryAndFlags) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // The last two components of /srv/game/bin/run give way to conf, and the name is put under it.
    // The flag beats a leading plain name, so a.yml with --config b.yml gives b.yml. An absolute
    // value is still placed below conf: /etc/x.yml becomes /srv/game/conf/etc/x.yml, whereas
    // joining with std::filesystem's operator/ would drop the folder.
    const Case cases[] = {
        {{}, "/srv/game/conf/server.yml"},
        {{"other.yml"}, "/srv/game/conf/other.yml"},
        {{"--config", "prod.yml"}, "/srv/game/conf/prod.yml"},
        {{"a.yml", "--config", "b.yml"}, "/srv/game/conf/b.yml"},
        {{"-config", "b.yml"}, "/srv/game/conf/b.yml"},
        {{"--config=c.yml"}, "/srv/game/conf/c.yml"},
        {{"--config", "/etc/x.yml"}, "/srv/game/conf/etc/x.yml"},
        {{"--config", "server.yml"}, "/srv/game/conf/server.yml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The first argument is passed as the name even when it is a flag: for --config prod.yml
        // cfgName is "--config", and the flag's value has to replace it.
        std::string cfgName = c.args.empty() ? "server.yml" : c.args.front();
        EXPECT_EQ(ConfigPath(cfgName, "config", c.args, "/srv/game/bin/run").string(), c.want);
    }
}

TEST(ConfigPath, FlagErrors) {
    // A leading plain name does not end the flags: what follows a.yml is still parsed, so an
    // unknown flag or a missing value there is an error too.
    const std::vector<std::vector<std::string>> cases = {
        {"a.yml", "--verbose"}, {"--help"}, {"-h"}, {"--config"}, {"a.yml", "--config"}, {"---x"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        try {
            ConfigPath(args.front(), "config", args, "/srv/game/bin/run");
            // Reached only when nothing was thrown; without it a call that accepts bad arguments
            // would pass unnoticed.
            ADD_FAILURE() << "no flag error";
        } catch (const FlagError& e) {
            EXPECT_NE(std::string(e.what()).find("Usage of"), std::string::npos);
        }
    }
}

// Flags read as Go's flag package reads them, whose texts operators know: "-name" and "--name" are
// one flag, "--" ends the flags, and the first fault in the order of the arguments is the one told.
TEST(ConfigPath, GoFlagSyntaxAndTheFirstFault) {
    struct Case {
        std::vector<std::string> args;
        std::string want;  // the path, or the first line of the flag error
    };
    // A flag without "=" takes the next argument as it stands, even "--", while a "--" in flag
    // position ends parsing and leaves --verbose unread. Of repeated flags the last wins, and an
    // empty value leaves just the folder with its trailing slash. With --verbose=1 --help the
    // unknown flag is told, with the two the other way round the help request.
    const Case cases[] = {
        {{"-config=b.yml"}, "/srv/game/conf/b.yml"},
        {{"--config="}, "/srv/game/conf/"},
        {{"--config", "--"}, "/srv/game/conf/--"},
        {{"a.yml", "--", "--verbose"}, "/srv/game/conf/a.yml"},
        {{"--config=a.yml", "--config=b.yml"}, "/srv/game/conf/b.yml"},
        {{"--verbose=1", "--help"}, "flag provided but not defined: -verbose"},
        {{"--help", "--verbose"}, "flag: help requested"},
        {{"-hx"}, "flag provided but not defined: -hx"},
        {{"a.yml", "--=x", "--verbose"}, "bad flag syntax: --=x"},
        {{"x.config", "--config"}, "flag needs an argument: -config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        try {
            // One column serves both outcomes: a path returned where an error is wanted fails
            // here, and an error thrown where a path is wanted fails in the handler.
            EXPECT_EQ(ConfigPath(c.args.front(), "config", c.args, "/srv/game/bin/run").string(), c.want);
        } catch (const FlagError& e) {
            const std::string what = e.what();
            // The usage text follows the fault on later lines, so only the part before the first
            // newline is compared.
            EXPECT_EQ(what.substr(0, what.find('\n')), c.want);
        }
    }
    try {
        ConfigPath("server.yml", "config", {"-h"}, "/srv/game/bin/run");
        ADD_FAILURE() << "no flag error";
    } catch (const FlagError& e) {
        // The whole text is pinned, tab and last newline included, because ReadConfigOrExit writes
        // it with fputs, which adds nothing. The default shown is the full path built from the
        // name passed in, not the bare name.
        EXPECT_STREQ(e.what(),
                     "flag: help requested\nUsage of qorm-server:\n  -config string\n"
                     "    \tconfig file (default \"/srv/game/conf/server.yml\")\n");
    }
}

TEST(ParseConfig, ReadsEveryFieldWhateverTheKeyCase) {
    // OTHERGAME holds a list where Listen needs text. It must be skipped, since the same value
    // under QORM is a decode error.
    const char* upper = R"(
Sname: set1
Logger:
  LogFileConfig: {Enable: true, Filename: logs/a.log, MaxSize: 5, MaxAge: 2, MaxBackups: 3,
                  LocalTime: true, Compress: true, Level: warn}
  LogKafkaConfig: {Enable: true, Topic: t, Partition: 4, Addrs: [h1:1, h2:2], Level: error}
  Stdout: stderr
  Level: debug
QORM:
  Server: {Listen: "127.0.0.1:9000", Name: qorm-a}
OTHERGAME:
  Server: {Listen: [not, a, text]}
)";
    // The same settings with lower-case keys and looser values: "1" and 1 count as true, "5" as a
    // number, and text with commas as a list. Both texts must decode to equal fields.
    const char* lower = R"(
sname: set1
logger:
  logfileconfig: {enable: "1", filename: logs/a.log, maxsize: "5", maxage: 2, maxbackups: 3,
                  localtime: "true", compress: 1, level: warn}
  logkafkaconfig: {enable: true, topic: t, partition: "4", addrs: "h1:1,h2:2", level: error}
  stdout: stderr
  level: debug
qorm:
  server: {listen: "127.0.0.1:9000", name: qorm-a}
)";
    for (const char* text : {upper, lower}) {
        PXGConfig c = ParseConfig(text);
        EXPECT_EQ(c.Sname, "set1");
        EXPECT_TRUE(c.Logger.LogFileConfig.Enable);
        EXPECT_EQ(c.Logger.LogFileConfig.Filename, "logs/a.log");
        EXPECT_EQ(c.Logger.LogFileConfig.MaxSize, 5);
        EXPECT_EQ(c.Logger.LogFileConfig.MaxAge, 2);
        EXPECT_EQ(c.Logger.LogFileConfig.MaxBackups, 3);
        EXPECT_TRUE(c.Logger.LogFileConfig.LocalTime);
        EXPECT_TRUE(c.Logger.LogFileConfig.Compress);
        EXPECT_EQ(c.Logger.LogFileConfig.Level, "warn");
        EXPECT_TRUE(c.Logger.LogKafkaConfig.Enable);
        EXPECT_EQ(c.Logger.LogKafkaConfig.Topic, "t");
        EXPECT_EQ(c.Logger.LogKafkaConfig.Partition, 4);
        EXPECT_EQ(c.Logger.LogKafkaConfig.Addrs, (std::vector<std::string>{"h1:1", "h2:2"}));
        EXPECT_EQ(c.Logger.LogKafkaConfig.Level, "error");
        EXPECT_EQ(c.Logger.Stdout, "stderr");
        EXPECT_EQ(c.Logger.Level, "debug");
        EXPECT_EQ(c.QORM.Server.Listen, "127.0.0.1:9000");
        EXPECT_EQ(c.QORM.Server.Name, "qorm-a");
    }
}

TEST(ParseConfig, LenientScalars) {
    // A lone scalar becomes a list of one, 0x10 is read as hexadecimal 16, and the number 42 is
    // kept as text where text is wanted.
    PXGConfig c =
        ParseConfig("Logger: {LogKafkaConfig: {Addrs: one:1, Partition: 0x10}}\nQORM: {Server: {Name: 42}}");
    EXPECT_EQ(c.Logger.LogKafkaConfig.Addrs, std::vector<std::string>{"one:1"});
    EXPECT_EQ(c.Logger.LogKafkaConfig.Partition, 16);
    EXPECT_EQ(c.QORM.Server.Name, "42");
}

TEST(ParseConfig, MissingSectionsLeaveEmptyValues) {
    PXGConfig c = ParseConfig("Sname: x\n");
    EXPECT_EQ(c.QORM.Server.Listen, "");
    EXPECT_EQ(c.QORM.Server.Name, "");
    EXPECT_FALSE(c.Logger.LogFileConfig.Enable);
    EXPECT_TRUE(c.Logger.LogKafkaConfig.Addrs.empty());
    // Empty text is a valid config without sections, not an error.
    EXPECT_EQ(ParseConfig("").Sname, "");
}

TEST(ParseConfig, ValuesOfTheWrongKindAreDecodeErrors) {
    // The large Partition is a well-formed number but exceeds the 32-bit maximum of 2147483647; it
    // must be refused, not cut down. The last two put a list where a section, or the whole
    // document, must be a map.
    for (const char* text :
         {"Logger: {LogFileConfig: {MaxSize: big}}", "Logger: {LogFileConfig: {Enable: maybe}}",
          "Logger: {LogKafkaConfig: {Partition: 99999999999}}", "QORM: {Server: {Listen: [a]}}",
          "Logger: [1, 2]", "- just a list"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseConfig(text), ConfigDecodeError);
    }
}

TEST(ParseConfig, StoreSection) {
    // With no QORM section at all the store still gets usable defaults. The idle time of 300 s and
    // the expiry period of 300000 ms are both five minutes, in different units.
    const StoreSection memory = ParseConfig("Sname: x\n").QORM.Store;
    EXPECT_EQ(memory.Kind, "memory");
    EXPECT_EQ(memory.Addrs, std::vector<std::string>{"127.0.0.1:6379"});
    EXPECT_EQ(memory.KeyPrefix, "qorm");
    EXPECT_EQ(memory.IdleSeconds, 300);
    EXPECT_EQ(memory.TimeoutMs, 1000);
    EXPECT_EQ(memory.ExpiryPeriodMs, 300000);
    EXPECT_EQ(ParseConfig("QORM: {Store: {expiryperiodms: \"50\"}}").QORM.Store.ExpiryPeriodMs, 50);
    EXPECT_FALSE(memory.Cluster);
    EXPECT_EQ(memory.MinReplicas, 0);

    const StoreSection redis = ParseConfig(R"(
qorm:
  store:
    kind: Redis
    addrs: "10.0.0.1:6379, 10.0.0.2:6380"
    password: pw
    keyprefix: game1
    idleSeconds: "60"
    TimeoutMs: 250
    Cluster: "true"
    MinReplicas: 1
)")
                                   .QORM.Store;
    // The kind is folded to lower case. MakeStore compares it with "redis" exactly and builds the
    // memory store for anything else, so an unfolded "Redis" would quietly select the wrong store.
    EXPECT_EQ(redis.Kind, "redis");
    // Text is split at the commas alone: the blank after the comma stays in the second address.
    EXPECT_EQ(redis.Addrs, (std::vector<std::string>{"10.0.0.1:6379", " 10.0.0.2:6380"}));
    EXPECT_EQ(redis.Password, "pw");
    EXPECT_EQ(redis.KeyPrefix, "game1");
    EXPECT_EQ(redis.IdleSeconds, 60);
    EXPECT_EQ(redis.TimeoutMs, 250);
    EXPECT_TRUE(redis.Cluster);
    EXPECT_EQ(redis.MinReplicas, 1);
    EXPECT_EQ(ParseConfig("QORM: {Store: {Addrs: [a:1, b:2]}}").QORM.Store.Addrs,
              (std::vector<std::string>{"a:1", "b:2"}));

    EXPECT_EQ(ParseConfig("Sname: x\n").QORM.Server.MaxConnections, 10000);
    EXPECT_EQ(ParseConfig("QORM: {server: {maxconnections: \"50\"}}").QORM.Server.MaxConnections, 50);
    // Zero is refused for IdleSeconds, MaxConnections and ExpiryPeriodMs, but is the default for
    // MinReplicas, where only the negative value fails here. An unknown Kind must fail at parsing,
    // because MakeStore would take it for the memory store.
    for (const char* text : {"QORM: {Store: {Kind: mongo}}", "QORM: {Store: {IdleSeconds: 0}}",
                             "QORM: {Server: {MaxConnections: 0}}", "QORM: {Store: {TimeoutMs: -5}}",
                             "QORM: {Store: [redis]}", "QORM: {Store: {MinReplicas: -1}}",
                             "QORM: {Store: {Cluster: sometimes}}", "QORM: {Store: {ExpiryPeriodMs: 0}}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseConfig(text), ConfigDecodeError);
    }
}

TEST(ParseConfig, OperatorsSection) {
    EXPECT_TRUE(ParseConfig("Sname: x\n").QORM.Operators.empty());
    // The first operator sets each field checked below, with mixed key case and a quoted number;
    // the second gives only the three required ones, so the rest must come from defaults.
    const std::vector<OperatorSection> ops = ParseConfig(R"(
QORM:
  operators:
    - name: acme
      walletUrl: https://wallet.acme.example/qorm
      SECRET: s3cret
      currency: USD
      decimals: "3"
      timeoutms: 1500
      cafile: /etc/acme-ca.pem
    - Name: beta
      WalletUrl: http://127.0.0.1:9700
      Secret: other
)")
                                                 .QORM.Operators;
    // ASSERT rather than EXPECT: the indexing below would run past the end of a shorter list.
    ASSERT_EQ(ops.size(), 2U);
    EXPECT_EQ(ops[0].Name, "acme");
    EXPECT_EQ(ops[0].WalletUrl, "https://wallet.acme.example/qorm");
    EXPECT_EQ(ops[0].Secret, "s3cret");
    EXPECT_EQ(ops[0].Currency, "USD");
    EXPECT_EQ(ops[0].Decimals, 3);
    EXPECT_EQ(ops[0].TimeoutMs, 1500);
    EXPECT_EQ(ops[0].CaFile, "/etc/acme-ca.pem");
    EXPECT_EQ(ops[1].Currency, "EUR");  // the defaults
    EXPECT_EQ(ops[1].Decimals, 2);
    EXPECT_EQ(ops[1].TimeoutMs, 2000);
    // A single operator without the list around it.
    EXPECT_EQ(
        ParseConfig("QORM: {Operators: {Name: a, WalletUrl: 'http://x', Secret: k}}").QORM.Operators.size(),
        1U);
    // Name, WalletUrl and Secret are each left out in turn, then come a Decimals and a TimeoutMs
    // out of range. Two operators may not share a name even when their URLs and secrets differ,
    // and a list entry must be a map, not plain text.
    for (const char* text : {"QORM: {Operators: [{WalletUrl: 'http://x', Secret: k}]}",
                             "QORM: {Operators: [{Name: a, Secret: k}]}",
                             "QORM: {Operators: [{Name: a, WalletUrl: 'http://x'}]}",
                             "QORM: {Operators: [{Name: a, WalletUrl: 'http://x', Secret: k, Decimals: 10}]}",
                             "QORM: {Operators: [{Name: a, WalletUrl: 'http://x', Secret: k, TimeoutMs: 0}]}",
                             "QORM: {Operators: [{Name: a, WalletUrl: 'http://x', Secret: k}, {Name: a, "
                             "WalletUrl: 'http://y', Secret: j}]}",
                             "QORM: {Operators: [acme]}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ParseConfig(text), ConfigDecodeError);
    }
}

TEST(ParseConfig, TextThatIsNotYamlIsAReadError) {
    // Broken syntax and a missing file give the same error type, which ReadConfigOrExit reports as
    // a read error with exit status 1; flag errors exit with 2.
    EXPECT_THROW(ParseConfig("QORM: {Server: [unclosed"), ConfigReadError);
    EXPECT_THROW(ReadConfigFile("/nonexistent/dir/server.yml"), ConfigReadError);
}

}  // namespace
}  // namespace qorm::app
