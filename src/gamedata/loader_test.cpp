/*
 * Runs the loaders against real files written into temporary folders and compares the resulting
 * records and the text sent to the output stream. The three table-driven tests follow one path:
 * write a case's JSON, seed a record with recognisable values, call LoadConfig, count the decoding
 * error lines, then run the case's own check. The seeds let a check tell a field that was kept
 * from one that was reset or replaced. The remaining tests go through Load and DefaultFolder,
 * where the files are combined, derived fields computed and the folder resolved.
 */
#include "gamedata/loader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace qorm::gamedata {
namespace {

namespace fs = std::filesystem;

// A fresh temporary folder, removed at the end of the test.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template has to live in a
        // writable string rather than a literal.
        std::string tmpl = (fs::temp_directory_path() / "qorm-gamedata-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, which
        // matters because an exception leaving a destructor would end the test program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    void Write(std::string_view name, std::string_view text) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the loader can read the complete text straight afterwards. Binary mode keeps the bytes
        // exactly as given.
        std::ofstream(path_ / name, std::ios::binary) << text;
    }

  private:
    fs::path path_;
};

size_t Count(const std::string& haystack, std::string_view needle) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
    return n;
}

struct GameCase {
    const char* name;
    const char* json;
    // Says whether one decoding error line is expected. The check runs either way, since what a
    // failed read leaves behind is part of the rules.
    bool fails;
    std::function<void(const GameConfig&)> check;
};

TEST(GameFile, ReadingRules) {
    const GameCase cases[] = {
        {"all fields",
         R"({"row":7,"col":7,"maxWinLimit":[5000,5000],"normalCards":[1,2,3],"scatterCards":[9],
             "scatter":{"first":{"min":3,"3":10},"extend":{"min":3,"3":5}},"maxMultiplier":128})",
         false,
         [](const GameConfig& g) {
             EXPECT_EQ(g.Row, 7);
             EXPECT_EQ(g.Col, 7);
             EXPECT_EQ(g.MaxWinLimit, (std::vector<int64_t>{5000, 5000}));
             EXPECT_EQ(g.NormalCards, (std::vector<int64_t>{1, 2, 3}));
             EXPECT_EQ(g.ScatterCards, (std::vector<int64_t>{9}));
             // "min" is stored as an ordinary key beside the numeric-looking ones, which stay
             // text.
             EXPECT_EQ(g.Scatter.First, (AwardTable{{"min", 3}, {"3", 10}}));
             EXPECT_EQ(g.Scatter.Extend, (AwardTable{{"min", 3}, {"3", 5}}));
             EXPECT_EQ(g.MaxMultiplier, 128);
         }},
        {"keys are exact", R"({"Row":7,"COL":7,"row ":1})", false,
         [](const GameConfig& g) {
             // 5 is the seed: "Row" differs in case and "row " has a trailing space, so neither
             // reaches the field.
             EXPECT_EQ(g.Row, 5);
             EXPECT_EQ(g.Col, 0);
         }},
        {"fractions and exponents read as 0",
         R"({"row":7.5,"col":1e1,"maxWinLimit":[5000,2.5,-3],"maxMultiplier":99999999999999999999,
             "scatter":{"first":{"min":3.0}}})",
         false,
         [](const GameConfig& g) {
             // The seed 5 is overwritten with 0 here, unlike a null, which would have kept it.
             EXPECT_EQ(g.Row, 0);
             EXPECT_EQ(g.Col, 0);
             // Only the faulty element becomes 0; its position is held and reading goes on to -3.
             EXPECT_EQ(g.MaxWinLimit, (std::vector<int64_t>{5000, 0, -3}));
             EXPECT_EQ(g.MaxMultiplier, 0);
             // 3.0 is a whole number in value, but its written form has a fraction part, so it
             // still reads as 0.
             EXPECT_EQ(g.Scatter.First.at("min"), 0);
         }},
        {"null keeps the field", R"({"row":null,"normalCards":null})", false,
         [](const GameConfig& g) {
             EXPECT_EQ(g.Row, 5);
             EXPECT_EQ(g.NormalCards, (std::vector<int64_t>{4, 4}));
         }},
        {"unknown keys skipped at any depth", R"({"x":{"a":[1,{"row":2}],"row":3},"row":7,"y":[[{}]]})",
         false, [](const GameConfig& g) { EXPECT_EQ(g.Row, 7); }},
        {"present array replaces, last key wins", R"({"normalCards":[],"row":6,"row":7})", false,
         [](const GameConfig& g) {
             // The seeded {4, 4} is gone, so an empty array counts as present and clears the list.
             EXPECT_TRUE(g.NormalCards.empty());
             EXPECT_EQ(g.Row, 7);
         }},
        {"wrong kind stops, keeping what was read", R"({"row":7,"col":"7","maxMultiplier":128})", true,
         [](const GameConfig& g) {
             EXPECT_EQ(g.Row, 7);
             EXPECT_EQ(g.Col, 0);
             // The text "7" for col ends the read, so the 128 that follows it is never stored.
             EXPECT_EQ(g.MaxMultiplier, 0);
         }},
        {"object where an array is expected", R"({"maxWinLimit":{"0":5000},"row":7})", true,
         [](const GameConfig& g) {
             EXPECT_TRUE(g.MaxWinLimit.empty());
             EXPECT_EQ(g.Row, 5);
         }},
        {"wrong kind inside a list keeps its head", R"({"normalCards":[1,2,true,3]})", true,
         [](const GameConfig& g) {
             // The seeded list was already replaced when true stopped the read: 1 and 2 stay, 3 is
             // not reached.
             EXPECT_EQ(g.NormalCards, (std::vector<int64_t>{1, 2}));
         }},
        {"malformed text leaves the record untouched", R"({"row":7,"col":)", true,
         [](const GameConfig& g) { EXPECT_EQ(g.Row, 5); }},
        {"top level not an object", R"([1,2])", true, [](const GameConfig& g) { EXPECT_EQ(g.Row, 5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write(kGameFile, c.json);
        GameConfig g;
        g.Row = 5;  // a value from before, for the keep/untouched cases
        g.NormalCards = {4, 4};
        std::ostringstream out;
        LoadConfig(dir.path() / kGameFile, g, out);
        // The comparison is exact, so a failing case that reported its error twice would not pass
        // either.
        EXPECT_EQ(Count(out.str(), "Error decoding JSON: "), c.fails ? 1u : 0u) << out.str();
        c.check(g);
    }
}

struct PayCase {
    const char* name;
    const char* json;
    bool fails;
    std::function<void(const OddConfig&)> check;
};

TEST(PayFile, ReadingRules) {
    using Odds = std::map<int64_t, std::map<int64_t, int64_t>>;
    const PayCase cases[] = {
        {"decimal keys", R"({"baseBet":20,"odds":{"8":{"8":20,"10":50}}})", false,
         [](const OddConfig& o) {
             EXPECT_EQ(o.BaseBet, 20);
             EXPECT_EQ(o.Odds, (Odds{{8, {{8, 20}, {10, 50}}}}));
         }},
        {"non-decimal keys and fractional pays read as 0",
         R"({"odds":{"x8":{"6":1},"3":{"1.5":7,"7":2.5,"+9":4}}})", false,
         [](const OddConfig& o) {
             // "x8" becomes row 0 and "1.5" becomes count 0 holding 7, while the pay 2.5 becomes 0
             // under its valid key 7. A leading plus sign is accepted, so "+9" is 9.
             EXPECT_EQ(o.Odds, (Odds{{0, {{6, 1}}}, {3, {{0, 7}, {7, 0}, {9, 4}}}}));
         }},
        {"real base bet", R"({"baseBet":0.1})", false, [](const OddConfig& o) { EXPECT_EQ(o.BaseBet, 0.1); }},
        {"base bet as text", R"({"odds":{"1":{"6":2}},"baseBet":"20"})", true,
         [](const OddConfig& o) {
             EXPECT_EQ(o.BaseBet, 1);
             // The odds come before the faulty baseBet in the text, so they have already replaced
             // the seeded table.
             EXPECT_EQ(o.Odds, (Odds{{1, {{6, 2}}}}));
         }},
        {"odds replaced as a whole", R"({"odds":{}})", false,
         [](const OddConfig& o) { EXPECT_TRUE(o.Odds.empty()); }},
        {"null pays and rows are skipped", R"({"odds":{"1":{"6":null,"7":3},"2":null}})", false,
         [](const OddConfig& o) {
             // A null creates no entry at all, rather than an entry with a zero pay or an empty
             // row.
             EXPECT_EQ(o.Odds, (Odds{{1, {{7, 3}}}}));
         }},
        {"pay of the wrong kind", R"({"odds":{"1":{"6":2,"7":"x"}},"baseBet":20})", true,
         [](const OddConfig& o) {
             EXPECT_EQ(o.Odds, (Odds{{1, {{6, 2}}}}));
             EXPECT_EQ(o.BaseBet, 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write(kPayFile, c.json);
        OddConfig o;
        o.BaseBet = 1;
        // Row 5 appears in no case's JSON, so finding it afterwards would mean the table was
        // merged instead of replaced.
        o.Odds = {{5, {{5, 5}}}};
        std::ostringstream out;
        LoadConfig(dir.path() / kPayFile, o, out);
        EXPECT_EQ(Count(out.str(), "Error decoding JSON: "), c.fails ? 1u : 0u) << out.str();
        c.check(o);
    }
}

struct ReelCase {
    const char* name;
    const char* json;
    bool fails;
    std::function<void(const ReelConfig&)> check;
};

TEST(ReelFile, ReadingRules) {
    using Grid = std::vector<std::vector<int64_t>>;
    const ReelCase cases[] = {
        {"all fields",
         R"({"normal":{"hit":0.25,"reel":[[1,2],[3]],"reelWeight":[[1,1],[2]],"wild":[],"wildWeight":[1,2]},
             "free":{"hit":1},"weight":3,"buyFreeSpinScatterWeight":[5,3,1]})",
         false,
         [](const ReelConfig& r) {
             EXPECT_EQ(r.Normal.Hit, 0.25);
             EXPECT_EQ(r.Normal.Reel, (Grid{{1, 2}, {3}}));
             EXPECT_EQ(r.Normal.ReelWeight, (Grid{{1, 1}, {2}}));
             EXPECT_EQ(r.Normal.WildWeight, (std::vector<int64_t>{1, 2}));
             EXPECT_EQ(r.Free.Hit, 1);
             EXPECT_EQ(r.Weight, 3);
             EXPECT_EQ(r.BuyFreeSpinScatterWeight, (std::vector<int64_t>{5, 3, 1}));
         }},
        {"keys match ignoring case", R"({"Normal":{"HIT":0.5,"ReelWeight":[[4]]},"WEIGHT":2})", false,
         [](const ReelConfig& r) {
             EXPECT_EQ(r.Normal.Hit, 0.5);
             EXPECT_EQ(r.Normal.ReelWeight, (Grid{{4}}));
             EXPECT_EQ(r.Weight, 2);
         }},
        {"fraction in an integer field fails but the rest is read",
         R"({"weight":1.5,"normal":{"hit":0.3,"reelWeight":[[1,2.5,3]]},"buyFreeSpinScatterWeight":[1e2,4]})",
         true,
         [](const ReelConfig& r) {
             // The scalar keeps its seed 7 after the faulty 1.5, whereas a faulty list element
             // below turns into 0.
             EXPECT_EQ(r.Weight, 7);
             EXPECT_EQ(r.Normal.Hit, 0.3);
             EXPECT_EQ(r.Normal.ReelWeight, (Grid{{1, 0, 3}}));
             EXPECT_EQ(r.BuyFreeSpinScatterWeight, (std::vector<int64_t>{0, 4}));
         }},
        {"wrong kind fails but the rest is read",
         R"({"normal":"x","weight":4,"free":{"reel":{"a":1},"hit":0.5}})", true,
         [](const ReelConfig& r) {
             // weight and free follow the faulty "normal", so a wrong kind does not end the read
             // as it does for the other two files.
             EXPECT_EQ(r.Weight, 4);
             EXPECT_EQ(r.Free.Hit, 0.5);
             EXPECT_TRUE(r.Free.Reel.empty());
         }},
        {"derived fields have no effect on the keys' targets",
         R"({"normal":{"AllWeight":[99],"Row":99,"WildWeightTotal":99},"BuyFreeSpinScatterWeightTotal":99})",
         false,
         [](const ReelConfig& r) {
             // LoadConfig does not compute derived fields, so empty and zero here show that the
             // 99s in the text were ignored.
             EXPECT_TRUE(r.Normal.AllWeight.empty());
             EXPECT_EQ(r.Normal.Row, 0);
             EXPECT_EQ(r.BuyFreeSpinScatterWeightTotal, 0);
         }},
        {"malformed text leaves the record untouched", R"({"weight":1,)", true,
         [](const ReelConfig& r) { EXPECT_EQ(r.Weight, 7); }},
        {"numbers are read exactly: a zero with many digits, the nearest double, integer kinds",
         R"({"normal":{"hit":0.0000000000000000000000000000000000000000},
             "free":{"hit":0.1000000000000000055511151231257827021181583404541015625},
             "weight":4294967296,"buyFreeSpinScatterWeight":[-1,4294967295]})",
         false,
         [](const ReelConfig& r) {
             EXPECT_EQ(r.Normal.Hit, 0.0);
             // The long decimal in the text is the exact value of the double nearest to 0.1, so
             // the two compare equal.
             EXPECT_EQ(r.Free.Hit, 0.1);
             // 4294967296 is 2^32, one more than 32 unsigned bits can hold.
             EXPECT_EQ(r.Weight, 4294967296);
             EXPECT_EQ(r.BuyFreeSpinScatterWeight, (std::vector<int64_t>{-1, 4294967295}));
         }},
        {"a number beyond a double is a fault", R"({"weight":1,"normal":{"hit":1e400}})", true,
         [](const ReelConfig& r) { EXPECT_EQ(r.Weight, 7); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write(kReelFile, c.json);
        ReelConfig r;
        // Seeding with 7 exposes an untouched record: with 1e400 the weight stays 7 although
        // "weight":1 comes earlier in the text.
        r.Weight = 7;
        std::ostringstream out;
        LoadConfig(dir.path() / kReelFile, r, out);
        EXPECT_EQ(Count(out.str(), "Error decoding JSON: "), c.fails ? 1u : 0u) << out.str();
        c.check(r);
    }
}

TEST(Load, MissingFilesAreReportedAndStartUpGoesOn) {
    TempDir dir;
    GameData d;
    std::ostringstream out;
    Load(d, dir.path() / "nowhere", out);
    // Four lines from three files: one each for game and pay, and two for the reel file, which is
    // opened once per entry.
    EXPECT_EQ(Count(out.str(), "Error opening file: "), 4u) << out.str();
    EXPECT_EQ(d.GameConfigs.Row, 0);
    EXPECT_TRUE(d.OddConfigs.Odds.empty());
    // An ASSERT, because the next line indexes the list and must not run if it is short.
    ASSERT_EQ(d.ReelConfigs.size(), 2u);
    EXPECT_TRUE(d.ReelConfigs[0]->Normal.AllWeight.empty());
    EXPECT_EQ(d.GetOdds(1, 8), 0);
}

TEST(Load, DerivedFieldsComeFromTheData) {
    TempDir dir;
    dir.Write(kGameFile, R"({"row":3,"col":2})");
    dir.Write(kPayFile, R"({"baseBet":20,"odds":{"8":{"8":20,"10":50}}})");
    dir.Write(kReelFile, R"({"normal":{"reel":[[1,2,3],[4]],"reelWeight":[[1,2,3],[5]],"AllWeight":[99],
        "Row":99,"wildWeight":[2,2]},"free":{"reelWeight":[[7]]},"buyFreeSpinScatterWeight":[3,2,1]})");
    GameData d;
    std::ostringstream out;
    Load(d, dir.path(), out);
    EXPECT_EQ(out.str(), "");
    ASSERT_EQ(d.ReelConfigs.size(), 2u);
    // Both entries come from the same text and hold equal contents, so being unequal means they
    // are separate objects.
    EXPECT_NE(d.ReelConfigs[0], d.ReelConfigs[1]);
    for (const auto& rc : d.ReelConfigs) {
        // Each reel's weights are summed: 1+2+3 = 6 and 5. The 99 in the file is overwritten.
        EXPECT_EQ(rc->Normal.AllWeight, (std::vector<int64_t>{6, 5}));
        // Taken from "row":3 in the game file, which is why that file has to be loaded before the
        // reels.
        EXPECT_EQ(rc->Normal.Row, 3);
        EXPECT_EQ(rc->Normal.WildWeightTotal, 4);
        EXPECT_EQ(rc->Free.AllWeight, (std::vector<int64_t>{7}));
        EXPECT_EQ(rc->Free.Row, 3);
        EXPECT_EQ(rc->BuyFreeSpinScatterWeightTotal, 6);
    }
    // Starting at index 1 of reel {1, 2, 3}, three rows give 2 and 3, then wrap round to 1.
    EXPECT_EQ(d.ReelConfigs[0]->Normal.Randmon(0, 1), (std::vector<int64_t>{2, 3, 1}));
    // There is no entry for 9, so the pay for 8 applies; 10 has its own.
    EXPECT_EQ(d.GetOdds(8, 9), 20);
    EXPECT_EQ(d.GetOdds(8, 10), 50);
}

TEST(Load, DefaultFolderIsTwoLevelsUp) {
    const fs::path saved = fs::current_path();
    TempDir dir;
    fs::create_directories(dir.path() / "build" / "bin");
    fs::current_path(dir.path() / "build" / "bin");
    const fs::path got = DefaultFolder();
    // The working directory belongs to the whole process, so it is restored before the check and
    // before the temporary folder is removed.
    fs::current_path(saved);
    // build/bin and the two parent steps cancel out, leaving config/qorm, which need not exist.
    // canonical resolves symbolic links in the temporary path, as the reported working directory
    // may already have them resolved.
    EXPECT_EQ(got, (fs::canonical(dir.path()) / "config" / "qorm").lexically_normal());
}

}  // namespace
}  // namespace qorm::gamedata
