/*
 * Turns the bytes of a CSV point file into pairs of texts, guessing the file's dialect on the way.
 * read_points() decodes the bytes, takes the dialect and the header verdict from the first 1024
 * code points, then runs the whole text through Parser, which hands record after record to a
 * callback. The dialect guess tries regular expressions for quoted fields first and falls back on
 * counting characters per line. Decoding has to come first, because the later steps look for "\n"
 * alone as the line end. The dialect found once is passed on, so the header vote and the reader
 * split the text the same way.
 */
#include "configurator/csv_points.h"

#include <QChar>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace vornconfig::csv {

namespace {

// Code point by code point: QString::fromUcs4 would drop a leading
// byte-order mark, which counts as a character here.
QString to_qstring(std::u32string_view s) {
    QString out;
    out.reserve(static_cast<qsizetype>(s.size()));
    for (char32_t c : s) {
        // A code point above U+FFFF takes two QChar units: U+1F600 becomes D83D DE00. The reserved
        // size counts code points, so such texts may still grow the buffer.
        if (QChar::requiresSurrogates(c)) {
            out.append(QChar(QChar::highSurrogate(c)));
            out.append(QChar(QChar::lowSurrogate(c)));
        } else {
            out.append(QChar(static_cast<char16_t>(c)));
        }
    }
    return out;
}

// The first code point of a captured text (never empty).
char32_t first_code_point(const QString& s) {
    // The delimiter patterns accept any non-word character, so a capture may be a surrogate pair;
    // reading s[0] alone would then give half a character.
    if (s.size() > 1 && s[0].isHighSurrogate() && s[1].isLowSurrogate())
        return QChar::surrogateToUcs4(s[0], s[1]);
    return s[0].unicode();
}

std::size_t count_char(std::u32string_view s, char32_t c) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), c));
}

// Non-overlapping occurrences, as str.count counts them.
std::size_t count_sub(std::u32string_view s, std::u32string_view sub) {
    std::size_t n = 0;
    // The search resumes behind the occurrence just found, so `sub` must not be empty: an empty
    // one would be found at the same place forever.
    for (std::size_t pos = s.find(sub); pos != std::u32string_view::npos;
         pos = s.find(sub, pos + sub.size()))
        ++n;
    return n;
}

// True when each delimiter of the line has a blank behind it: "a, b, c" counts 2 and 2, while "a,
// b,c" counts 2 and 1 and gives false. A line without the delimiter compares 0 with 0 and gives
// true.
bool skip_initial_space(std::u32string_view first_line, char32_t delim) {
    const std::u32string with_blank{delim, U' '};
    return count_char(first_line, delim) == count_sub(first_line, with_blank);
}

// An empty quotechar means that no quoted field was found. The delimiter can be empty even with a
// quotechar, namely when quoted fields stand alone on their lines.
struct QuoteGuess {
    std::optional<char32_t> quotechar;
    bool doublequote = false;
    std::optional<char32_t> delimiter;
    bool skipinitialspace = false;
};

// The dot has to match line feeds because a quoted field may span lines, and ^ and $ have to match
// at inner line ends. With Unicode properties \w covers letters of all scripts, so such a letter
// beside a quote is not taken for a delimiter.
constexpr auto kRegexOptions = QRegularExpression::DotMatchesEverythingOption |
                               QRegularExpression::MultilineOption |
                               QRegularExpression::UseUnicodePropertiesOption;

// A quoted field between delimiters, at a line start, at a line end, or
// alone on its line; the first form that occurs decides.
const std::array<QRegularExpression, 4>& quote_patterns() {
    // Compiled once, on the first call. The order carries meaning: the caller reads `delim` and
    // `space` from the first three patterns only, since the last one has no such groups.
    static const std::array<QRegularExpression, 4> patterns{
        QRegularExpression(
            R"((?P<delim>[^\w\n"'])(?P<space> ?)(?P<quote>["']).*?(?P=quote)(?P=delim))",
            kRegexOptions),
        QRegularExpression(
            R"((?:^|\n)(?P<quote>["']).*?(?P=quote)(?P<delim>[^\w\n"'])(?P<space> ?))",
            kRegexOptions),
        QRegularExpression(
            R"((?P<delim>[^\w\n"'])(?P<space> ?)(?P<quote>["']).*?(?P=quote)(?:$|\n))",
            kRegexOptions),
        QRegularExpression(R"((?:^|\n)(?P<quote>["']).*?(?P=quote)(?:$|\n))", kRegexOptions),
    };
    return patterns;
}

// Counts in order of first occurrence; the first of equal counts wins.
struct Tally {
    std::vector<std::pair<char32_t, int>> counts;
    // A linear search keeps the entries in the order of their first occurrence, on which the tie
    // rule of max() rests; a sorted map would lose it.
    void add(char32_t c) {
        for (auto& [k, n] : counts)
            if (k == c) {
                ++n;
                return;
            }
        counts.emplace_back(c, 1);
    }
    // Needs at least one counted character, as it starts from front(). The strict comparison
    // leaves an earlier entry in place when a later one only equals it.
    std::pair<char32_t, int> max() const {
        auto best = counts.front();
        for (const auto& kv : counts)
            if (kv.second > best.second) best = kv;
        return best;
    }
};

// Collects the matches of the first pattern that has any and lets them vote on the quote and the
// delimiter. A second regular expression then looks for doubled quotes.
QuoteGuess guess_quote_and_delimiter(std::u32string_view data) {
    const QString text = to_qstring(data);
    std::size_t form = 0;
    QList<QRegularExpressionMatch> matches;
    // `form` keeps the index of the pattern that matched, which later tells whether the matches
    // carry a delimiter.
    for (; form < quote_patterns().size(); ++form) {
        QRegularExpressionMatchIterator it = quote_patterns()[form].globalMatch(text);
        while (it.hasNext()) matches.push_back(it.next());
        if (!matches.isEmpty()) break;
    }
    if (matches.isEmpty()) return {};

    Tally quotes;
    Tally delims;
    // Counts matches with a blank after the delimiter, whichever delimiter it was.
    int spaces = 0;
    const bool has_delim = form < 3;
    for (const QRegularExpressionMatch& m : matches) {
        const QString q = m.captured(QStringLiteral("quote"));
        if (!q.isEmpty()) quotes.add(first_code_point(q));
        if (!has_delim) continue;
        const QString d = m.captured(QStringLiteral("delim"));
        if (!d.isEmpty()) delims.add(first_code_point(d));
        if (!m.captured(QStringLiteral("space")).isEmpty()) ++spaces;
    }

    QuoteGuess g;
    // Each pattern requires a quote, so at least one match means at least one entry in `quotes`,
    // as max() needs.
    g.quotechar = quotes.max().first;
    QString delim;
    if (!delims.counts.empty()) {
        const auto [d, n] = delims.max();
        // Blanks are to be skipped only if their number equals the winner's votes: three matches
        // with "," and three blanks give true, three with two blanks give false.
        g.skipinitialspace = n == spaces;
        if (d != U'\n') {
            g.delimiter = d;
            delim = to_qstring(std::u32string(1, d));
        }
    }
    // A quote between delimiters besides the two enclosing ones: doubled
    // quotes inside a field.
    const QString esc = QRegularExpression::escape(delim);
    const QString quote = to_qstring(std::u32string(1, *g.quotechar));
    // For "," and a double quote this asks for three quotes with no comma or line feed between
    // them, bounded by a comma or a line edge. `1,"a""b",2` matches; `"a","b"` does not, as a
    // comma comes before the third quote. Without a delimiter the excluded set shrinks to the line
    // feed. Both arguments go into one arg() call, so a "%" in the first is not read as a
    // placeholder.
    const QString dq =
        QStringLiteral("((%1)|^)\\W*%2[^%1\\n]*%2[^%1\\n]*%2\\W*((%1)|$)").arg(esc, quote);
    const QRegularExpression dq_regexp(
        dq, QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption);
    g.doublequote = dq_regexp.match(text).hasMatch();
    return g;
}

struct DelimiterGuess {
    std::optional<char32_t> delimiter;
    bool skipinitialspace = false;
};

// Looks for a character that occurs equally often on nearly all lines. For each 7-bit character it
// tallies the counts per line, takes the most frequent count as its mode and weighs that by the
// lines that agree minus those that do not. Lines come in chunks of ten, so a clear sample is
// settled early.
DelimiterGuess guess_delimiter(std::u32string_view sample) {
    std::vector<std::u32string_view> data;
    // The bound includes sample.size() so that the loop also ends properly on a text with a final
    // "\n": that last round finds an empty line and moves start past the end.
    for (std::size_t start = 0; start <= sample.size();) {
        std::size_t end = sample.find(U'\n', start);
        if (end == std::u32string_view::npos) end = sample.size();
        // Empty lines are left out; each would count as a line with zero occurrences and weaken
        // every candidate.
        if (end > start) data.push_back(sample.substr(start, end - start));
        start = end + 1;
    }
    if (data.empty()) return {};

    constexpr int kAscii = 127;  // the 7-bit characters 0 .. 126
    const std::size_t chunk = std::min<std::size_t>(10, data.size());
    // Per character: (count on a line, lines with that count), in order of
    // first occurrence.
    std::array<std::vector<std::pair<std::size_t, int>>, kAscii> frequency;
    // Per character: (modal count, modal weight), once it has one.
    std::array<std::optional<std::pair<std::size_t, long long>>, kAscii> modes;
    std::map<char32_t, std::pair<std::size_t, long long>> delims;

    std::size_t iteration = 0;
    // `frequency` is not reset between chunks: each round judges all lines read so far, not just
    // the newest ten.
    for (std::size_t start = 0, end = chunk; start < data.size(); start = end, end += chunk) {
        ++iteration;
        for (std::size_t i = start; i < std::min(end, data.size()); ++i) {
            for (int c = 0; c < kAscii; ++c) {
                // A count of zero is tallied as well, so lines that lack the character speak
                // against it.
                const std::size_t freq = count_char(data[i], static_cast<char32_t>(c));
                auto& meta = frequency[static_cast<std::size_t>(c)];
                auto it = std::find_if(meta.begin(), meta.end(),
                                       [&](const auto& kv) { return kv.first == freq; });
                if (it == meta.end())
                    meta.emplace_back(freq, 1);
                else
                    ++it->second;
            }
        }
        for (int c = 0; c < kAscii; ++c) {
            const auto& items = frequency[static_cast<std::size_t>(c)];
            // The character has not occurred on any line so far, so it gets no mode.
            if (items.size() == 1 && items[0].first == 0) continue;
            if (items.size() > 1) {
                auto mode = items.front();
                for (const auto& kv : items)
                    if (kv.second > mode.second) mode = kv;
                // Nine lines with two commas and one with three give the mode 2 with the weight 9
                // - 1 = 8. Measured against ten lines that is 0.8, below the levels tried further
                // down, so the comma is not accepted yet.
                long long others = 0;
                bool removed = false;
                for (const auto& kv : items) {
                    if (!removed && kv == mode) {
                        removed = true;
                        continue;
                    }
                    others += kv.second;
                }
                modes[static_cast<std::size_t>(c)] = {mode.first, mode.second - others};
            } else {
                // The same count on every line: nothing is subtracted and the weight is the number
                // of lines.
                modes[static_cast<std::size_t>(c)] = {items[0].first, items[0].second};
            }
        }
        // The lines read so far. With 25 lines the three rounds give 10, 20 and 25, the last chunk
        // being short.
        const double total = static_cast<double>(std::min(chunk * iteration, data.size()));
        // The same sequence of doubles as 1.0 - 0.01 - 0.01 ...: 0.90 itself
        // is never reached.
        double consistency = 1.0;
        const double threshold = 0.9;
        // The required share drops in small steps from 1.0, and the first level that lets any
        // character pass ends the search with all that pass there. Once candidates exist, later
        // chunks neither add nor remove any.
        while (delims.empty() && consistency >= threshold) {
            for (int c = 0; c < kAscii; ++c) {
                const auto& v = modes[static_cast<std::size_t>(c)];
                // A character missing on most lines has the mode 0, and one with as many
                // dissenting lines as agreeing ones has no positive weight; neither can separate
                // fields.
                if (!v || v->first == 0 || v->second <= 0) continue;
                if (static_cast<double>(v->second) / total >= consistency)
                    delims[static_cast<char32_t>(c)] = *v;
            }
            consistency -= 0.01;
        }
        // A single candidate settles the matter and the remaining chunks are not read. With
        // several, the loop runs on and the choice is made below it.
        if (delims.size() == 1) {
            const char32_t d = delims.begin()->first;
            return {d, skip_initial_space(data[0], d)};
        }
    }
    if (delims.empty()) return {};
    // Letters and digits can be candidates too, so the usual separators go first, in this order.
    // If each line is like "a,b;c", comma and semicolon are both consistent and the comma wins.
    for (char32_t d : {U',', U'\t', U';', U' ', U':'})
        if (delims.count(d)) return {d, skip_initial_space(data[0], d)};
    // The highest modal count, then weight, then character code.
    auto best = delims.begin();
    // The pair compares its count before its weight, so a character found three times per line
    // beats one found twice, even if the latter weighs more. The code decides only between equal
    // pairs.
    for (auto it = delims.begin(); it != delims.end(); ++it)
        if (std::tie(it->second, it->first) > std::tie(best->second, best->first)) best = it;
    return {best->first, skip_initial_space(data[0], best->first)};
}

// --- Number literals ------------------------------------------------------

bool is_space_ascii(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Only the text is lowered for the comparison, so `word` has to be given in lower case.
bool match_word(const std::string& s, std::size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
    return true;
}

// The length of the real number at s[pos] (sign, digits with one point,
// exponent; or inf, infinity, nan), 0 when there is none.
std::size_t real_length(const std::string& s, std::size_t pos) {
    std::size_t p = pos;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    // Digits before and after the point share one counter: "5." and ".5" are numbers, a lone "."
    // is not.
    std::size_t digits = 0;
    while (p < s.size() && is_digit(s[p])) ++p, ++digits;
    if (p < s.size() && s[p] == '.') {
        ++p;
        while (p < s.size() && is_digit(s[p])) ++p, ++digits;
    }
    if (digits > 0) {
        if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
            // The exponent is looked at with a separate index and taken only if it has a digit.
            // "1e+" therefore gives the length 1, and the caller fails on the rest.
            std::size_t q = p + 1;
            if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
            std::size_t exp_digits = 0;
            while (q < s.size() && is_digit(s[q])) ++q, ++exp_digits;
            if (exp_digits > 0) p = q;
        }
        return p - pos;
    }
    // No digits were found, so the scan starts over at the sign to try the words.
    p = pos;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (match_word(s, p, "inf")) {
        p += 3;
        // "infinity" gives 8 characters, "infin" only the 3 of "inf"; the leftover makes the
        // caller refuse the text.
        if (match_word(s, p, "inity")) p += 5;
        return p - pos;
    }
    if (match_word(s, p, "nan")) return p + 3 - pos;
    return 0;
}

// Accepts a real number, an imaginary one, or a real followed by a signed imaginary part,
// optionally in one pair of parentheses. The whole text has to be used up.
bool complex_inner(const std::string& s) {
    std::size_t p = 0;
    while (p < s.size() && is_space_ascii(s[p])) ++p;
    bool bracket = false;
    if (p < s.size() && s[p] == '(') {
        bracket = true;
        ++p;
        while (p < s.size() && is_space_ascii(s[p])) ++p;
    }
    auto is_j = [&](std::size_t i) { return i < s.size() && (s[i] == 'j' || s[i] == 'J'); };
    if (const std::size_t n = real_length(s, p); n > 0) {
        p += n;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
            // In "3+4j" the second part is "+4" with the length 2, and the j follows. In "3+j"
            // there is no number after the sign, so only the sign is skipped and the j stands for
            // one. "3+4" has no j and is refused.
            const std::size_t m = real_length(s, p);
            p += m > 0 ? m : 1;
            if (!is_j(p)) return false;
            ++p;
        } else if (is_j(p)) {
            ++p;
        }
    } else {
        // Reached without a leading number: "j" and "-J" pass, an empty text or a lone sign fails
        // at the test for j.
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
        if (!is_j(p)) return false;
        ++p;
    }
    while (p < s.size() && is_space_ascii(s[p])) ++p;
    if (bracket) {
        if (p >= s.size() || s[p] != ')') return false;
        ++p;
        while (p < s.size() && is_space_ascii(s[p])) ++p;
    }
    // Anything left over refuses the text, such as the second number in "1 2".
    return p == s.size();
}

// --- Reader ------------------------------------------------------------------

enum class State { StartRecord, StartField, InField, InQuotedField, QuoteInQuotedField, EatCrnl };

// Python's csv reader, one character at a time. Of each record it keeps the
// first `keep` fields and counts the others (their size still counts
// against the field limit), so a line of millions of fields holds no more
// than the fields wanted.
class Parser {
  public:
    // The default is the largest size, which keeps all fields.
    explicit Parser(const Dialect& d, std::size_t keep = static_cast<std::size_t>(-1))
        : d_(d), keep_(keep) {}

    // One character of a line, or the end of a line (eol); record_done()
    // tells when a record is complete.
    void feed(char32_t c, bool eol, int line) {
        const bool nl = !eol && (c == U'\n' || c == U'\r');
        switch (state_) {
            case State::StartRecord:
                if (eol) return;
                // A blank line saves nothing, so its record has a count of 0, unlike a line with
                // one empty field.
                if (nl) {
                    state_ = State::EatCrnl;
                    return;
                }
                state_ = State::StartField;
                [[fallthrough]];
            case State::StartField:
                // A line end where a field should start saves an empty field: "a," gives "a" and
                // "".
                if (nl || eol) {
                    save();
                    // A "\n" is followed by a separate eol call, which EatCrnl waits for. A last
                    // line without "\n" gets only the eol call and is complete at once.
                    state_ = eol ? State::StartRecord : State::EatCrnl;
                } else if (c == d_.quotechar) {
                    // A quote opens a quoted field only here, as the field's first character;
                    // inside an unquoted field it is ordinary text.
                    state_ = State::InQuotedField;
                } else if (c == U' ' && d_.skipinitialspace) {
                } else if (c == d_.delimiter) {
                    save();
                } else {
                    add(c, line);
                    state_ = State::InField;
                }
                return;
            case State::InField:
                if (nl || eol) {
                    save();
                    state_ = eol ? State::StartRecord : State::EatCrnl;
                } else if (c == d_.delimiter) {
                    save();
                    state_ = State::StartField;
                } else {
                    add(c, line);
                }
                return;
            case State::InQuotedField:
                // The record stays open across the line end. The "\n" itself was already added as
                // a character, so it is part of the field.
                if (eol) return;
                if (c == d_.quotechar)
                    state_ = d_.doublequote ? State::QuoteInQuotedField : State::InField;
                else
                    add(c, line);
                return;
            case State::QuoteInQuotedField:
                // The second of two quotes: `"a""b"` is read as a"b, and the field goes on as
                // quoted.
                if (!eol && c == d_.quotechar) {
                    add(c, line);
                    state_ = State::InQuotedField;
                } else if (!eol && c == d_.delimiter) {
                    save();
                    state_ = State::StartField;
                } else if (nl || eol) {
                    save();
                    state_ = eol ? State::StartRecord : State::EatCrnl;
                } else {
                    // Text after the closing quote is appended rather than refused: `"a"b` gives
                    // ab.
                    add(c, line);
                    state_ = State::InField;
                }
                return;
            case State::EatCrnl:
                if (eol) state_ = State::StartRecord;
                return;
        }
    }

    // Meaningful after an eol call: the state has returned to the start exactly if no quoted field
    // is open.
    bool record_done() const { return state_ == State::StartRecord; }
    bool in_quoted_field() const { return state_ == State::InQuotedField; }
    // Public because for_each_record() uses it to close a quoted field that the text leaves open.
    // The count rises for dropped fields too, so callers can tell a short record from a long one.
    void save() {
        if (count_ < keep_) fields_.push_back(std::move(field_));
        ++count_;
        field_.clear();
        length_ = 0;
    }
    /// The kept fields of the record; `count` gets the number of all.
    std::vector<std::u32string> take(std::size_t& count) {
        // Resets everything for the next record. The state has to be reset as well, since the
        // record may be taken while a quoted field is still open.
        std::vector<std::u32string> f = std::move(fields_);
        count = count_;
        fields_.clear();
        field_.clear();
        count_ = 0;
        length_ = 0;
        state_ = State::StartRecord;
        return f;
    }

  private:
    void add(char32_t c, int line) {
        // Tested before the character is added: a field of exactly 131072 code points passes and
        // the next one throws.
        if (length_ >= kFieldLimit)
            throw Error("line " + std::to_string(line) + ": field larger than field limit (" +
                        std::to_string(kFieldLimit) + ")");
        ++length_;
        if (count_ < keep_) field_.push_back(c);
    }

    Dialect d_;
    std::size_t keep_;
    State state_ = State::StartRecord;
    std::vector<std::u32string> fields_;
    std::u32string field_;
    std::size_t count_ = 0;   ///< fields of the record so far
    std::size_t length_ = 0;  ///< code points of the field so far
};

// Every record of `text`, in order, to `record(fields, count, line)` with
// the first `keep` fields and the number of all; `record` gives false to
// stop.
template <typename F>
void for_each_record(std::u32string_view text, const Dialect& dialect, std::size_t keep,
                     F&& record) {
    Parser parser(dialect, keep);
    int line = 0;
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(U'\n', pos);
        // The line keeps its "\n", because the parser needs it to end an unquoted field and to
        // store it in a quoted one.
        end = end == std::u32string_view::npos ? text.size() : end + 1;
        ++line;
        for (std::size_t i = pos; i < end; ++i) parser.feed(text[i], false, line);
        parser.feed(U'\0', true, line);
        // Not done means a quoted field runs on into the next line. The counter keeps rising, so
        // the callback gets the line on which the record ends.
        if (parser.record_done()) {
            std::vector<std::u32string> fields = parser.take(count);
            if (!record(std::move(fields), count, line)) return;
        }
        pos = end;
    }
    // The text ends inside a quoted field: what it holds is the last field.
    if (parser.in_quoted_field()) {
        parser.save();
        std::vector<std::u32string> fields = parser.take(count);
        record(std::move(fields), count, line);
    }
}

}  // namespace

// Quoted fields give the stronger hint and are tried first. If they yield a quote but no
// delimiter, the quote settings are kept and only the delimiter and the blank rule come from the
// character counts.
Dialect sniff(std::u32string_view sample) {
    const QuoteGuess q = guess_quote_and_delimiter(sample);
    Dialect d;
    d.quotechar = q.quotechar.value_or(U'"');
    d.doublequote = q.doublequote;
    if (q.delimiter) {
        d.delimiter = *q.delimiter;
        d.skipinitialspace = q.skipinitialspace;
        return d;
    }
    const DelimiterGuess g = guess_delimiter(sample);
    if (!g.delimiter) throw Error("Could not determine delimiter");
    d.delimiter = *g.delimiter;
    d.skipinitialspace = g.skipinitialspace;
    return d;
}

// Folds the text to ASCII, removes underscores that stand between digits, and lets complex_inner()
// judge the rest.
bool is_number(std::u32string_view text) {
    // Blanks and decimal digits of any script count as their ASCII forms;
    // any other character outside ASCII ends the text as a misfit.
    std::string s;
    s.reserve(text.size());
    for (char32_t c : text) {
        if (c < 127) {
            if (c == 0) return false;
            s.push_back(static_cast<char>(c));
        } else if (QChar::isSpace(c)) {
            s.push_back(' ');
        } else if (QChar::category(c) == QChar::Number_DecimalDigit) {
            // The Arabic-Indic digit U+0663, for example, becomes "3".
            s.push_back(static_cast<char>('0' + QChar::digitValue(c)));
        } else {
            return false;
        }
    }
    if (s.find('_') == std::string::npos) return complex_inner(s);
    // Underscores only between two digits.
    std::string plain;
    // Starting from NUL, which is no digit, refuses a leading underscore. "1_000" becomes "1000",
    // while "1__0" and "1_.5" fail because a neighbour of an underscore is not a digit.
    char prev = '\0';
    for (char c : s) {
        if (c == '_') {
            if (!is_digit(prev)) return false;
        } else {
            if (prev == '_' && !is_digit(c)) return false;
            plain.push_back(c);
        }
        prev = c;
    }
    if (prev == '_') return false;
    return complex_inner(plain);
}

std::vector<Record> read(std::u32string_view text, const Dialect& dialect) {
    std::vector<Record> out;
    for_each_record(text, dialect, static_cast<std::size_t>(-1),
                    [&](std::vector<std::u32string>&& fields, std::size_t, int line) {
                        out.push_back({std::move(fields), line});
                        return true;
                    });
    return out;
}

namespace {

// has_header with the sample's dialect already known.
bool has_header_in(std::u32string_view sample, const Dialect& dialect) {
    // Splits the sample, learns one kind per column from the later records and compares the first
    // record with it. A blank first record has no columns, hence no votes, and the answer is
    // false.
    const std::vector<Record> rows = read(sample, dialect);
    if (rows.empty()) return false;
    const std::vector<std::u32string>& header = rows.front().fields;
    const std::size_t columns = header.size();
    // Per column: unset, a number, or a length; a column whose kinds differ
    // is dropped.
    struct Kind {
        bool set = false;
        bool number = false;
        std::size_t length = 0;
        // Numbers match whatever their length, so "1" and "10" are of one kind; other texts match
        // only at equal length.
        bool operator==(const Kind& o) const {
            return number == o.number && (number || length == o.length);
        }
    };
    std::map<std::size_t, Kind> kinds;
    for (std::size_t i = 0; i < columns; ++i) kinds[i] = Kind{};
    int checked = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        if (checked > 20) break;
        // Counted before the width test, so irregular and blank records use up the limit too.
        ++checked;
        const auto& row = rows[r].fields;
        if (row.size() != columns) continue;
        for (auto it = kinds.begin(); it != kinds.end();) {
            const std::u32string& field = row[it->first];
            Kind k{true, is_number(field), field.size()};
            if (!it->second.set) {
                it->second = k;
                ++it;
            } else if (!(k == it->second)) {
                // One deviating record removes the column for good, and it has no vote later.
                it = kinds.erase(it);
            } else {
                ++it;
            }
        }
    }
    int votes = 0;
    // Under the header "measured,expected" two columns of numbers give 2 votes, so it is a header;
    // with "1,2" on top they give -2. A tie means no header.
    for (const auto& [col, kind] : kinds) {
        // Unset means that no later record had the right width. A sample with a single record of
        // two fields thus gives 2 votes and counts as a header.
        if (!kind.set)
            ++votes;
        else if (kind.number)
            votes += is_number(header[col]) ? -1 : 1;
        else
            votes += header[col].size() != kind.length ? 1 : -1;
    }
    return votes > 0;
}

}  // namespace

bool has_header(std::u32string_view sample) {
    return has_header_in(sample, sniff(sample));
}

std::u32string decode_text(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    int line = 1;
    std::size_t i = 0;
    // Reports the first byte of the faulty sequence, counted from 1, since `i` moves on only after
    // a complete character.
    auto fail = [&]() -> Error {
        return Error("line " + std::to_string(line) + ": the text is not UTF-8 (byte " +
                     std::to_string(i + 1) + ")");
    };
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            if (b == '\r') {
                out.push_back(U'\n');
                ++line;
                // The "\n" of a CR LF pair is skipped, so the pair gives one line end and is
                // counted as one line.
                if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            } else {
                if (b == '\n') ++line;
                out.push_back(b);
            }
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms; 0x80 to 0xBF
        // are continuation bytes and cannot begin a character.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, cp = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, cp = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, cp = b & 0x07, min = 0x10000;
        } else {
            throw fail();
        }
        if (i + static_cast<std::size_t>(len) > bytes.size()) throw fail();
        for (int k = 1; k < len; ++k) {
            const auto cb = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((cb & 0xC0) != 0x80) throw fail();
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the
            // euro sign.
            cp = (cp << 6) | (cb & 0x3F);
        }
        // Well-formed bytes can still be wrong: E0 80 80 is an overlong form, ED A0 80 a
        // surrogate, and F4 90 80 80 gives 0x110000, beyond Unicode.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw fail();
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

std::vector<std::pair<QString, QString>> read_points(std::string_view bytes) {
    const std::u32string text = decode_text(bytes);
    // A view into `text`, which therefore has to outlive it. A longer text is simply cut at the
    // limit, possibly within a line.
    const std::u32string_view sample = std::u32string_view(text).substr(0, kSampleLength);
    const Dialect dialect = sniff(sample);
    const bool header = has_header_in(sample, dialect);
    std::vector<std::pair<QString, QString>> points;
    bool first = true;
    // Record by record, two fields kept of each: what the file holds beyond
    // the points taken is never held at once, and a file of more points than
    // a table takes is refused at the first point too many.
    for_each_record(
        text, dialect, 2, [&](std::vector<std::u32string>&& fields, std::size_t count, int line) {
            // Only the very first record can be the header. If that record is blank, the vote gave
            // false, so nothing is dropped.
            const bool dropped = header && first;
            first = false;
            if (dropped || count == 0) return true;  // the header, a blank line
            if (count < 2)
                throw Error(
                    "line " + std::to_string(line) +
                    ": a point needs a measured and an expected value, the line holds one field");
            // Tested before adding, so exactly 200000 points pass. The list is local, so a throw
            // at any line leaves the caller with no partial result.
            if (points.size() == kMaxPoints)
                throw Error("line " + std::to_string(line) + ": more than " +
                            std::to_string(kMaxPoints) + " points; the table is kept");
            // The count is at least 2 here and two fields are kept, so both indexes exist. The
            // texts are passed on as they stand, without a test that they are numbers.
            points.emplace_back(to_qstring(fields[0]), to_qstring(fields[1]));
            return true;
        });
    return points;
}

}  // namespace vornconfig::csv
