// CSV point files: the detection of dialect and header against Python's
// csv.Sniffer, the reader against csv.reader, number literals against
// complex() (oracles/gen_calibration_oracles.py), and the point files of the
// calibration window's tabs.
#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "configurator/csv_points.h"
#include "vornlib/vornlib/json.h"

namespace csv = vornconfig::csv;

namespace {

// Our own decoder: QString's drops a leading byte-order mark.
std::u32string u32(const std::string& utf8) {
    return csv::decode_text(utf8);
}

// Turns decoded text back into bytes for comparison with the oracle's strings. The leading bits of
// the first byte tell the length and each further byte carries six bits: U+20AC gives 0xE0 | 2,
// 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC. Surrogates and values above U+10FFFF are not checked
// for.
std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The result refers into the given value, so that value must outlive it; the tests therefore keep
// the whole oracle in a local variable.
const vornlib::Value& at(const vornlib::Value& m, const char* key) {
    return m.as_map().at(vornlib::ValueKey(std::string(key)));
}
bool has(const vornlib::Value& m, const char* key) {
    return m.as_map().contains(vornlib::ValueKey(std::string(key)));
}

// The file is found beside this source through __FILE__, so the source tree has to be present when
// the tests run. Binary mode keeps the bytes as they were generated.
vornlib::Value oracle() {
    const auto path = std::filesystem::path(__FILE__).parent_path() / "oracles" / "csv_oracle.json";
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return vornlib::json_loads(ss.str());
}

TEST(CsvSniffer, MatchesPythonOnGeneratedSamples) {
    const vornlib::Value o = oracle();
    const auto& cases = at(o, "sniff").as_list();
    // Without this bound an oracle that lost its cases would let the loop run zero times and the
    // test pass.
    ASSERT_GT(cases.size(), 300u);
    int index = 0;
    for (const auto& c : cases) {
        const std::u32string text = u32(at(c, "text").as_text());
        // The dialect and the header are judged from the first kSampleLength characters, while the
        // rows further down are read from the whole text.
        const std::u32string sample = text.substr(0, csv::kSampleLength);
        const auto& want = at(c, "sniff");
        SCOPED_TRACE("case " + std::to_string(index++) + ": " +
                     at(c, "text").as_text().substr(0, 80));
        // Where Python's Sniffer gave up, ours must give up with the same message. There is no
        // dialect then, so the header and the rows are not compared.
        if (has(want, "error")) {
            try {
                csv::sniff(sample);
                ADD_FAILURE() << "no error";
            } catch (const csv::Error& e) {
                EXPECT_EQ(e.what(), at(want, "error").as_text());
            }
            continue;
        }
        const csv::Dialect d = csv::sniff(sample);
        EXPECT_EQ(utf8(std::u32string(1, d.delimiter)), at(want, "delimiter").as_text());
        EXPECT_EQ(utf8(std::u32string(1, d.quotechar)), at(want, "quotechar").as_text());
        EXPECT_EQ(d.doublequote, at(want, "doublequote").as_bool());
        EXPECT_EQ(d.skipinitialspace, at(want, "skipinitialspace").as_bool());
        EXPECT_EQ(csv::has_header(sample), at(c, "has_header").as_bool());

        const auto rows = csv::read(text, d);
        const auto& want_rows = at(c, "rows").as_list();
        // Has to stop the test on a mismatch, because the loop below uses the index of our rows
        // for the expected ones; the field count is asserted for the same reason.
        ASSERT_EQ(rows.size(), want_rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto& wr = want_rows[r].as_list();
            ASSERT_EQ(rows[r].fields.size(), wr.size()) << "row " << r;
            for (std::size_t f = 0; f < wr.size(); ++f)
                EXPECT_EQ(utf8(rows[r].fields[f]), wr[f].as_text())
                    << "row " << r << " field " << f;
        }
    }
}

// Python's complex() takes more than plain decimals, for example 1e5, nan or 2j, so the oracle's
// answers settle what counts as a number.
TEST(CsvSniffer, NumberLiteralsAsComplexReadsThem) {
    const vornlib::Value o = oracle();
    for (const auto& c : at(o, "numbers").as_list()) {
        const std::string text = at(c, "text").as_text();
        EXPECT_EQ(csv::is_number(u32(text)), at(c, "number").as_bool()) << "'" << text << "'";
    }
}

TEST(CsvPoints, EdgeCasesOfPointFiles) {
    using P = std::vector<std::pair<QString, QString>>;
    struct Row {
        const char* name;
        std::string bytes;
        P points;
    };
    // The expected points follow from the chosen delimiter. With "1,5;2,5" the comma splits the
    // line into 1, 5;2 and 5, and the third field is ignored. With "0.1" the point splits it into
    // 0 and 1. In the quoted heading case the first column holds "1,5", which is no number, and
    // "3", which is one; the column has no common type, so nothing marks the first line as a
    // heading and it stays as a point.
    const Row rows[] = {
        {"heading dropped",
         "Measured;Expected\n0.0;0.1\n10.0;10.3\n",
         {{"0.0", "0.1"}, {"10.0", "10.3"}}},
        {"no heading", "0,0.1\n10,10.3\n", {{"0", "0.1"}, {"10", "10.3"}}},
        {"one data line is taken as the heading", "1.0,2.0\n", {}},
        {"heading only", "Measured,Expected\n", {}},
        {"the decimal point as delimiter",
         "0.1\n2.3\n4.5\n6.7\n",
         {{"0", "1"}, {"2", "3"}, {"4", "5"}, {"6", "7"}}},
        {"decimal commas: the comma wins", "1,5;2,5\n3,7;4,1\n", {{"1", "5;2"}, {"3", "7;4"}}},
        {"blank after the comma dropped", "1.0, 2.0\n3.0, 4.0\n", {{"1.0", "2.0"}, {"3.0", "4.0"}}},
        {"tabs", "1\t2\n3\t4\n", {{"1", "2"}, {"3", "4"}}},
        {"third column ignored", "1,2,comment\n3,4,more\n", {{"1", "2"}, {"3", "4"}}},
        {"blank lines skipped", "1,2\n\n3,4\n\n", {{"1", "2"}, {"3", "4"}}},
        {"CR LF and CR end lines", "1,2\r\n3,4\r5,6", {{"1", "2"}, {"3", "4"}, {"5", "6"}}},
        {"quoted fields",
         "\"1,5\";\"2\"\n\"3\";\"4,5\"\n\"10,25\";\"7\"\n\"8\";\"9,75\"\n",
         {{"1,5", "2"}, {"3", "4,5"}, {"10,25", "7"}, {"8", "9,75"}}},
        {"a quoted heading of other lengths is no heading",
         "\"Measured\";\"Expected\"\n\"1,5\";\"2\"\n\"3\";\"4,5\"\n",
         {{"Measured", "Expected"}, {"1,5", "2"}, {"3", "4,5"}}},
        {"a byte-order mark is a character",
         "\xEF\xBB\xBFm;e\n1;2\n3;4\n",
         {{"1", "2"}, {"3", "4"}}},
    };
    for (const auto& r : rows) {
        P got;
        // An unexpected error is reported under the row's name and the loop goes on, so one
        // failing row does not hide the others.
        try {
            got = csv::read_points(r.bytes);
        } catch (const std::exception& e) {
            ADD_FAILURE() << r.name << ": " << e.what();
            continue;
        }
        EXPECT_EQ(got, r.points) << r.name;
    }
}

TEST(CsvPoints, FaultsStopWithTheirLine) {
    struct Row {
        const char* name;
        std::string bytes;
        std::string message;
    };
    const Row rows[] = {
        {"empty file", "", "Could not determine delimiter"},
        {"numbers of different lengths", "1\n22\n333\n", "Could not determine delimiter"},
        {"a record of one field", "0,0\n1,2\n2,4\n3,6\n4,8\n5,10\n6,12\n7,14\n8,16\n9,18\n5\n6,7\n",
         "line 11: a point needs a measured and an expected value, the line holds one field"},
        {"not UTF-8", "1,2\n3,4\n\xE4,5\n", "line 3: the text is not UTF-8 (byte 9)"},
        {"a lone continuation byte after CR", "1,2\r\x80",
         "line 2: the text is not UTF-8 (byte 5)"},
        {"an overlong form", "1,2\n\xC0\xAF,1\n", "line 2: the text is not UTF-8 (byte 5)"},
    };
    for (const auto& r : rows) {
        try {
            csv::read_points(r.bytes);
            ADD_FAILURE() << r.name << ": no error";
        } catch (const csv::Error& e) {
            EXPECT_EQ(e.what(), r.message) << r.name;
        }
    }
    // A field beyond the reader's limit.
    const std::string big = "1,2\n3,\"" + std::string(csv::kFieldLimit + 1, 'x') + "\"\n";
    try {
        csv::read_points(big);
        ADD_FAILURE() << "no error";
    } catch (const csv::Error& e) {
        EXPECT_EQ(std::string(e.what()), "line 2: field larger than field limit (131072)");
    }
}

TEST(CsvPoints, NonAsciiTextSurvives) {
    const auto p = csv::read_points(
        "Wert;Soll \xC2\xB0"
        "C\n1;2\n3;\xE2\x82\xAC"
        "4\n");
    // The heading line is dropped, so the second point comes from the third line. Its expected
    // value is not a number and is still returned as text: the reader does not check that the
    // values are numeric.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].second, QString::fromUtf8("\xE2\x82\xAC"
                                             "4"));
}

}  // namespace

// A file is bounded by its points, not only by its bytes: at most kMaxPoints
// are taken, and a file of one more is refused at that point (a 16 MiB file
// of short lines holds four million).
TEST(CsvPoints, AFileOfMorePointsThanATableTakesIsRefused) {
    std::string text = "Measured;Expected\n";
    for (std::size_t i = 0; i < csv::kMaxPoints; ++i)
        text += std::to_string(i % 10) + ";" + std::to_string(i % 7) + "\n";
    const auto all = csv::read_points(text);
    ASSERT_EQ(all.size(), csv::kMaxPoints);
    // The last index is 199999, so the last point is 9 and 2: 199999 % 10 is 9 and 199999 % 7 is
    // 2.
    EXPECT_EQ(all.back(), std::make_pair(QString::number((csv::kMaxPoints - 1) % 10),
                                         QString::number((csv::kMaxPoints - 1) % 7)));
    // Blank lines are no points.
    EXPECT_EQ(csv::read_points(text + "\n\n\n").size(), csv::kMaxPoints);
    try {
        csv::read_points(text + "1;2\n" + std::string(1000, '\n'));
        ADD_FAILURE() << "no error";
    } catch (const csv::Error& e) {
        EXPECT_EQ(std::string(e.what()), "line 200002: more than 200000 points; the table is kept");
    }
}

// Of each record only the measured and the expected value are kept; the
// fields after them are read (a line of very many still counts its fields
// against the field limit) but not held.
TEST(CsvPoints, FieldsAfterTheSecondAreReadNotHeld) {
    // Each long line is far beyond the 131072 characters of the field limit, but its extra fields
    // are empty. The limit holds for a single field, so these lines must pass.
    const std::string many = std::string(500000, ',');
    const auto p = csv::read_points("1,2" + many + "\n3,4" + many + "\n5,6,comment\n");
    ASSERT_EQ(p.size(), 2u);  // the first line is taken as the header
    EXPECT_EQ(p[0], std::make_pair(QString("3"), QString("4")));
    EXPECT_EQ(p[1], std::make_pair(QString("5"), QString("6")));
    try {
        // The oversized field is the third, which would be dropped anyway; it must still be
        // refused, with the line it stands on.
        csv::read_points("1,2,3\n4,5,\"" + std::string(csv::kFieldLimit + 1, 'x') + "\"\n");
        ADD_FAILURE() << "no error";
    } catch (const csv::Error& e) {
        EXPECT_EQ(std::string(e.what()), "line 2: field larger than field limit (131072)");
    }
}
