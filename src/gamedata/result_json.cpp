// The writers append straight to a std::string (no document tree): the images of every spin go
// through them. Numbers come from std::to_chars, whose shortest round-trip digits we lay out
// in the fixed/exponent form the clients expect.
#include "gamedata/result_json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace qorm::gamedata {

bool SameImages(const ImageList& a, const ImageList& b) {
    if (a.IsNull() != b.IsNull() || a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i] || !b[i]) {
            if (a[i] != b[i]) return false;
        } else if (!(*a[i] == *b[i])) {
            return false;
        }
    }
    return true;
}

char* WriteLargeInt(char* p, int64_t v) { return std::to_chars(p, p + kNumberRoom, v).ptr; }

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

void WriteTwoDigits(char* p, uint32_t v) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// `v` below 10^9 as exactly nine digits, leading zeros included; returns the end. The two
// halves have no dependence on each other, so their divisions overlap.
char* WriteNineDigits(char* p, uint32_t v) {
    const uint32_t hi = v / 100000;  // four digits
    const uint32_t lo = v % 100000;  // five digits
    WriteTwoDigits(p, hi / 100);
    WriteTwoDigits(p + 2, hi % 100);
    p[4] = static_cast<char>('0' + lo / 10000);
    const uint32_t rest = lo % 10000;
    WriteTwoDigits(p + 5, rest / 100);
    WriteTwoDigits(p + 7, rest % 100);
    return p + 9;
}

}  // namespace

char* WriteFloat(char* p, double v) {
    // Amounts are held to nine decimals. When |v| is the double nearest to a decimal of at most
    // nine decimals and fifteen significant digits, that decimal is its shortest round-trip text
    // (two such decimals never share a double), so it is laid out from integers. The division is
    // correctly rounded, so the test below holds exactly when |v| is that nearest double.
    if (v == 0 && !std::signbit(v)) {
        *p++ = '0';
        return p;
    }
    const double a = std::fabs(v);
    if (a >= 1e-4 && a < 1e6) {
        // Nearest integer (ties to even) of a value below 2^52: adding and taking away 2^52
        // leaves no room for a fraction.
        constexpr double kNoFraction = 4503599627370496.0;  // 2^52
        const double n = (a * 1e9 + kNoFraction) - kNoFraction;
        if (n / 1e9 == a) {
            const auto units = static_cast<int64_t>(n);
            if (v < 0) *p++ = '-';
            p = std::to_chars(p, p + kNumberRoom, units / 1000000000).ptr;
            const auto frac = static_cast<uint32_t>(units % 1000000000);
            if (frac == 0) return p;
            *p++ = '.';
            // Nine digits, zero-padded, then the trailing zeros taken back (frac is not 0).
            char* end = WriteNineDigits(p, frac);
            while (end[-1] == '0') --end;
            return end;
        }
    }
    return WriteFloatShortest(p, v);
}

char* WriteFloatShortest(char* p, double v) {
    if (!std::isfinite(v)) return nullptr;
    // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)XX.
    char sci[40];
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<size_t>(end - sci)));
    int exp = 0;
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);
    if (exp < -4 || exp >= 6) {
        // Already laid out as wanted: 2e+06, 1.2345675e+06, 2e-05.
        const auto n = static_cast<size_t>(end - sci);
        std::memcpy(p, sci, n);
        return p + n;
    }
    const char* s = sci;
    if (*s == '-') *p++ = *s++;
    char digits[24];
    size_t nd = 0;
    for (; s < e; ++s) {
        if (*s != '.') digits[nd++] = *s;
    }
    if (exp < 0) {
        *p++ = '0';
        *p++ = '.';
        for (int i = 0; i < -exp - 1; ++i) *p++ = '0';
        std::memcpy(p, digits, nd);
        return p + nd;
    }
    const size_t intDigits = static_cast<size_t>(exp) + 1;
    if (nd <= intDigits) {
        std::memcpy(p, digits, nd);
        p += nd;
        for (size_t i = nd; i < intDigits; ++i) *p++ = '0';
        return p;
    }
    std::memcpy(p, digits, intDigits);
    p += intDigits;
    *p++ = '.';
    std::memcpy(p, digits + intDigits, nd - intDigits);
    return p + (nd - intDigits);
}

void AppendInt(std::string& out, int64_t v) {
    char buf[kNumberRoom];
    out.append(buf, static_cast<size_t>(WriteInt(buf, v) - buf));
}

bool AppendFloat(std::string& out, double v) {
    char buf[kNumberRoom];
    char* end = WriteFloat(buf, v);
    if (end == nullptr) return false;
    out.append(buf, static_cast<size_t>(end - buf));
    return true;
}

namespace {

void AppendBool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

// A list of integers is laid out in a stack buffer and appended once.
void AppendIntList(std::string& out, const IntList& l) {
    if (l.IsNull()) {
        out.append("null");
        return;
    }
    constexpr size_t kChunk = 32;  // elements per buffer fill
    char buf[kChunk * 21 + 2];
    char* p = buf;
    *p++ = '[';
    for (size_t i = 0; i < l.size(); ++i) {
        if (i) *p++ = ',';
        p = WriteInt(p, l[i]);
        if (i % kChunk == kChunk - 1) {
            out.append(buf, static_cast<size_t>(p - buf));
            p = buf;
        }
    }
    *p++ = ']';
    out.append(buf, static_cast<size_t>(p - buf));
}

void AppendGrid(std::string& out, const IntGrid& g) {
    if (g.IsNull()) {
        out.append("null");
        return;
    }
    out.push_back('[');
    for (size_t i = 0; i < g.size(); ++i) {
        if (i) out.push_back(',');
        AppendIntList(out, g[i]);
    }
    out.push_back(']');
}

template <typename T, typename F>
bool AppendRecords(std::string& out, const List<T>& l, F&& one) {
    if (l.IsNull()) {
        out.append("null");
        return true;
    }
    out.push_back('[');
    for (size_t i = 0; i < l.size(); ++i) {
        if (i) out.push_back(',');
        if (!one(l[i])) return false;
    }
    out.push_back(']');
    return true;
}

bool AppendImageList(std::string& out, const ImageList& l) {
    return AppendRecords(out, l, [&out](const ImagePtr& p) {
        if (!p) {
            out.append("null");
            return true;
        }
        return AppendJSON(out, *p);
    });
}

}  // namespace

bool AppendJSON(std::string& out, const CardPos& p) {
    out.append("{\"x\":");
    AppendInt(out, p.X);
    out.append(",\"y\":");
    AppendInt(out, p.Y);
    out.push_back('}');
    return true;
}

bool AppendJSON(std::string& out, const WinCombo& c) {
    out.append("{\"card\":");
    AppendInt(out, c.Card);
    out.append(",\"winPos\":");
    AppendRecords(out, c.WinPos, [&out](const CardPos& p) { return AppendJSON(out, p); });
    out.append(",\"winGold\":");
    if (!AppendFloat(out, c.WinGold)) return false;
    out.append(",\"mul\":");
    AppendInt(out, c.Mul);
    out.push_back('}');
    return true;
}

bool AppendJSON(std::string& out, const ImagesItem& m) {
    out.append("{\"cards\":");
    AppendGrid(out, m.Cards);
    out.append(",\"winGold\":");
    if (!AppendFloat(out, m.WinGold)) return false;
    out.append(",\"tumbleWinGold\":");
    if (!AppendFloat(out, m.TumbleWinGold)) return false;
    out.append(",\"freeGold\":");
    if (!AppendFloat(out, m.FreeGold)) return false;
    out.append(",\"freeSpins\":");
    AppendInt(out, m.FreeSpins);
    out.append(",\"gainedFreeSpins\":");
    AppendInt(out, m.GainedFreeSpins);
    out.append(",\"wonFreeSpins\":");
    AppendBool(out, m.WonFreeSpins);
    out.append(",\"winCards\":");
    AppendGrid(out, m.WinCards);
    out.append(",\"mul\":");
    AppendGrid(out, m.Mul);
    out.append(",\"freeMul\":");
    AppendInt(out, m.FreeMul);
    out.append(",\"totalWinGold\":");
    if (!AppendFloat(out, m.TotalWinGold)) return false;
    out.append(",\"winCombo\":");
    if (!AppendRecords(out, m.WinCombo, [&out](const WinCombo& c) { return AppendJSON(out, c); }))
        return false;
    out.append(",\"maxWin\":");
    AppendBool(out, m.MaxWin);
    out.append(",\"isFree\":");
    AppendBool(out, m.IsFree);
    out.push_back('}');
    return true;
}

bool AppendImagesJSON(std::string& out, const ImageList& si) {
    out.append("{\"si\":");
    if (!AppendImageList(out, si)) return false;
    out.push_back('}');
    return true;
}

bool AppendJSON(std::string& out, const CustomData& d) {
    out.append("{\"Tw\":");
    if (!AppendFloat(out, d.Tw)) return false;
    out.append(",\"Sstw\":");
    if (!AppendFloat(out, d.Sstw)) return false;
    out.append(",\"SpinImage\":");
    if (!AppendImageList(out, d.SpinImage)) return false;
    out.append(",\"scatterNum\":");
    AppendInt(out, d.ScatterNum);
    out.append(",\"boardMul\":");
    AppendGrid(out, d.BoardMul);
    out.append(",\"Idx\":");
    AppendInt(out, d.Idx);
    out.push_back('}');
    return true;
}

std::optional<std::string> MarshalImages(const ImageList& si) {
    std::string out;
    out.reserve(1024 * (si.size() + 1));
    if (!AppendImagesJSON(out, si)) return std::nullopt;
    return out;
}

std::optional<std::string> MarshalJSON(const Images& images) { return MarshalImages(images.Si); }

std::optional<std::string> MarshalJSON(const CustomData& data) {
    std::string out;
    out.reserve(256 + 1024 * data.SpinImage.size());
    if (!AppendJSON(out, data)) return std::nullopt;
    return out;
}

}  // namespace qorm::gamedata
