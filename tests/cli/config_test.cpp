#include "cli/config_file.h"
#include "cli/options.h"
#include "cli/settings.h"
#include "tests/cli/parse_args.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace voreld {
namespace {

// A configuration file in a folder of the test's own, removed after.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/voreld_config_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/voreld.toml";
    }
    void TearDown() override {
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const std::string &text) { std::ofstream(path_) << text; }
    std::string dir_, path_;
};

TEST_F(ConfigFile, KeysAreTheLongOptionsAndTheCommandLineOverridesThem) {
    write("nflog = 7\nformat = \"json\"\nstats = 10\nkeys = [\"ip.saddr\", \"tcp.dport\"]\n"
          "user = \"voreld\"\nquiet = true\nmetrics-label = [\"site=a\"]\n"
          "[[output]]\nto = \"/var/log/a.log\"\nkeys = [\"ip.saddr\"]\ntime = \"none\"\n"
          "[[output]]\nto = \"sqlite:/var/lib/p.db\"\ntable = \"pk\"\nbatch = 5\n"
          "flush_ms = 9\nqueue = 2097152\n");
    Options o;
    std::string error;
    ASSERT_TRUE(parse({"-C", path_}, o, error)) << error;
    EXPECT_EQ(o.source, Options::Source::Nflog);
    EXPECT_EQ(o.group, 7);
    EXPECT_EQ(o.format, Format::Json);
    EXPECT_EQ(o.stats_seconds, 10u);
    EXPECT_EQ(o.keys, (std::vector<std::string>{"ip.saddr", "tcp.dport"}));
    EXPECT_TRUE(o.quiet);
    ASSERT_EQ(o.outputs, (std::vector<std::string>{"/var/log/a.log", "sqlite:/var/lib/p.db"}));
    ASSERT_EQ(o.output_overrides.size(), 2u);
    EXPECT_EQ(o.output_overrides[0].keys, std::vector<std::string>{"ip.saddr"});
    EXPECT_EQ(o.output_overrides[0].time, TimeZone::None);
    EXPECT_EQ(o.output_overrides[1].table, "pk");
    EXPECT_EQ(o.output_overrides[1].batch, 5u);
    EXPECT_EQ(o.output_overrides[1].queue, 2097152u);

    // The command line wins, a list and the outputs replaced, not added to;
    // its source replaces the file's.
    ASSERT_TRUE(parse({"--config", path_, "-k", "ip.daddr", "-o", "-", "-f", "text", "--conntrack"},
                      o, error))
        << error;
    EXPECT_EQ(o.source, Options::Source::Conntrack);
    EXPECT_EQ(o.keys, std::vector<std::string>{"ip.daddr"});
    EXPECT_EQ(o.outputs, std::vector<std::string>{"-"});
    EXPECT_TRUE(o.output_overrides.empty());
    EXPECT_EQ(o.format, Format::Text);
    EXPECT_EQ(o.user, "voreld");
    // The two sources of one command line still exclude each other.
    EXPECT_FALSE(parse({"-C", path_, "-r", "x", "-g", "1"}, o, error));
    EXPECT_EQ(error, "--nflog and --read exclude each other");
}

TEST_F(ConfigFile, EveryFaultNamesItsLineColumnAndKey) {
    const struct {
        const char *text;
        const char *error; // after "PATH:"
    } cases[] = {
        {"nflog = \"x\"\n", "1:9: nflog: expected a whole number"},
        {"nflog = 70000\n", "1:9: nflog: expected a whole number from 0 to 65535, got '70000'"},
        {"read = \"a\"\n\nbogus = 1\n",
         "3:9: bogus: unknown key (the keys are the long options' names)"},
        {"read = \"a\"\nquiet = 3\n", "2:9: quiet: expected true or false"},
        {"read = \"a\"\nkeys = [1]\n", "2:8: keys: expected a string or an array of strings"},
        {"read = \"a\"\nhelp = true\n",
         "2:8: help: unknown key (the keys are the long options' names)"},
        {"read = \"a\"\nsyslog-level = \"loud\"\n",
         "2:16: syslog-level: expected emerg, alert, crit, err, warning, notice, info or debug, "
         "got 'loud'"},
        {"read = \"a\"\noutput = \"x\"\n", "2:10: output: expected [[output]] tables"},
        {"read = \"a\"\n[[output]]\nformat = \"json\"\n",
         "2:1: output: expected to = \"...\" (what -o takes)"},
        {"read = \"a\"\n[[output]]\nto = \"sqlite:x\"\ntable = \"Voreld_Batches\"\n",
         "4:9: output.table: 'Voreld_Batches' is voreld's own bookkeeping table; name another"},
        {"read = \"a\"\n[[output]]\nto = \"x\"\nbatch = 0\n",
         "4:9: output.batch: expected a whole number from 1 to 1000000"},
        {"read = \"a\"\n[[output]]\nto = \"x\"\ncolour = 1\n",
         "4:10: output.colour: unknown key (an output takes to, format, keys, time, table, "
         "batch, flush_ms and queue)"},
        {"read = [1,\n", "1:12: Error while parsing array: encountered end-of-file"},
    };
    for (const auto &c : cases) {
        write(c.text);
        Options o;
        std::string error;
        EXPECT_FALSE(parse({"-C", path_}, o, error)) << c.text;
        EXPECT_EQ(error, path_ + ":" + c.error) << c.text;
    }
    // Every fault of a file at once, in the order of its lines.
    write("stats = 0\nbogus = 1\nnflog = -1\n");
    Options o;
    std::string error;
    EXPECT_FALSE(parse({"-C", path_}, o, error));
    EXPECT_EQ(error, path_ + ":1:9: stats: expected a whole number from 1 to 86400, got '0'\n" +
                         path_ +
                         ":2:9: bogus: unknown key (the keys are the long options' names)\n" +
                         path_ + ":3:9: nflog: expected a whole number from 0 to 65535, got '-1'");
    EXPECT_FALSE(parse({"-C", dir_ + "/none.toml"}, o, error));
    EXPECT_EQ(error, dir_ + "/none.toml: No such file or directory");
}

TEST_F(ConfigFile, TheEffectiveSettingsReadBackAsTheSame) {
    write("nflog = 3\nformat = \"kernel\"\nkeys = [\"ip.saddr\"]\nrcvbuf = 65536\n"
          "host = \"fw \\\"1\\\"\"\nmetrics-label = [\"site=b\", \"env=x\"]\n"
          "[[output]]\nto = \"json:/tmp/a.log\"\ntime = \"local\"\n"
          "[[output]]\nto = \"postgresql://h/db\"\nbatch = 7\n");
    Options first;
    std::string error;
    ASSERT_TRUE(parse({"-C", path_, "--stats", "5"}, first, error)) << error;
    const std::string text = config_text(first);
    write(text);
    Options again;
    ASSERT_TRUE(parse({"-C", path_}, again, error)) << error << "\n" << text;
    EXPECT_EQ(config_text(again), text);
    EXPECT_NE(text.find("stats = 5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n[[output]]\nto = \"postgresql://h/db\"\nbatch = 7\n"), std::string::npos)
        << text;
}

// The default each setting declares is the default it has.
TEST(Settings, DeclaredDefaultsAreTheDefaults) {
    for (const Setting &s : settings()) {
        if (s.fallback == nullptr) continue;
        Options given;
        std::string error;
        ASSERT_TRUE(s.apply(s.fallback, given, error)) << s.name << ": " << error;
        std::string declared, actual;
        s.show(given, declared);
        s.show(Options{}, actual);
        EXPECT_EQ(declared, actual) << s.name;
    }
}

} // namespace
} // namespace voreld
