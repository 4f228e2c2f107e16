// Sensor password hash against values computed independently with Python's
// hashlib: blake2s(password.encode("utf-8"), digest_size=10,
// salt=struct.pack("<I", serial)).digest() (Debian's /usr/bin/python3 3.11).
#include <gtest/gtest.h>

#include <QString>
#include <cstdint>
#include <string>

#include "configurator/configurations.h"

using vornconfig::create_password_hash;
using vornconfig::Password;

namespace {

// Writes each byte as two lower-case digits, high half first, so 0x0a keeps its leading zero and a
// digest of 10 bytes gives 20 characters. No bytes give an empty string, which is how the table
// spells "no hash".
std::string hex(const vornlib::Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

struct HashCase {
    const char* name;
    std::string password;  // UTF-8
    std::int64_t serial;
    const char* digest;  // hex, empty for no hash
};

// The serial salts the hash as four little-endian bytes: 255 is FF 00 00 00, and 0x12345678 is 78
// 56 34 12. The lengths 64 and 65 sit on both sides of the 64-byte block of BLAKE2s. Some literals
// are split because a following letter such as "e" would be read as one more digit of the hex
// escape.
const HashCase kCases[] = {
    {"empty", "", 0, ""},
    {"one_letter_serial0", "a", 0, "b60d322755eebca92b5e"},
    {"ascii_serial0", "secret", 0, "9e481b2639448ac73220"},
    {"ascii_serial1", "secret", 1, "fa7a78969abb713d3e7c"},
    {"ascii_serial255", "secret", 255, "99c1e20bb9f71a588bab"},
    {"ascii_serial_4bytes", "secret", 0x12345678, "cfef4407f89129ccf727"},
    {"ascii_serial_max", "secret", 4294967295LL, "9f484e03de8738ed0849"},
    {"mixed", "Passwort123", 305419896, "afb58f3938e49ee3cbfc"},
    {"umlauts", "p\xC3\xA4ssw\xC3\xB6rd", 42, "6c1a16f8185a09757a48"},
    {"subscript_degree",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xE2\x82\x82\xC2\xB0",
     7, "06098862bb74a81a8239"},
    {"japanese",
     "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF"
     "\xE3\x83\xBC\xE3\x83\x89",
     100000, "29cbdddf344e8bf08589"},
    {"non_bmp", "\xF0\x9F\x94\x92lock", 65536, "bf04a8cc56993092945a"},
    {"one_block", std::string(64, 'x'), 9, "37325114e4fb6336e0af"},
    {"over_one_block", std::string(65, 'y'), 9, "815022075ecc8e4e2b44"},
    {"long", std::string(200, 'z'), 123456, "8a93de3a8a2c08b954d3"},
};

class PasswordHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(PasswordHash, MatchesPythonHashlib) {
    const HashCase& c = GetParam();
    const QString text = QString::fromUtf8(c.password.data(), qsizetype(c.password.size()));
    const vornlib::Bytes bytes(c.password.begin(), c.password.end());
    // Text, immutable bytes and mutable bytes must all give the same digest.
    EXPECT_EQ(hex(create_password_hash(text, c.serial)), c.digest);
    EXPECT_EQ(hex(create_password_hash(bytes, c.serial)), c.digest);
    EXPECT_EQ(hex(create_password_hash(QByteArray::fromStdString(c.password), c.serial)), c.digest);
}

// The case name becomes the test's name, so names in the table must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PasswordHash, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PasswordHashEdges, NoneGivesEmptyForAnySerial) {
    EXPECT_TRUE(create_password_hash(std::nullopt, 0).empty());
    EXPECT_TRUE(create_password_hash(Password(), 4294967295LL).empty());
    // The serial is not examined without a password, not even its range.
    EXPECT_TRUE(create_password_hash(std::nullopt, -1).empty());
    // 2^40 does not fit the four salt bytes; with a password it would be refused, here it must
    // pass.
    EXPECT_TRUE(create_password_hash(std::optional<QString>{}, 1LL << 40).empty());
}

TEST(PasswordHashEdges, EmptyPasswordGivesEmptyBytes) {
    EXPECT_TRUE(create_password_hash(QString(), 5).empty());
    EXPECT_TRUE(create_password_hash(QString(""), 5).empty());
    EXPECT_TRUE(create_password_hash(vornlib::Bytes{}, 5).empty());
    // An optional that holds a null string is a given but empty password, not a missing one; both
    // end in no hash.
    EXPECT_TRUE(create_password_hash(std::optional<QString>(QString()), 5).empty());
}

// 4294967295 is 2^32 - 1, the largest serial four bytes can hold. One more, or -1, must throw
// instead of wrapping round to 0 or 4294967295, which would yield another sensor's hash.
TEST(PasswordHashEdges, SerialRange) {
    EXPECT_EQ(create_password_hash(QString("pw"), 4294967295LL).size(), 10u);
    EXPECT_THROW(create_password_hash(QString("pw"), 4294967296LL), vornlib::LayoutError);
    EXPECT_THROW(create_password_hash(QString("pw"), -1), vornlib::LayoutError);
}

// The same password has a different hash on each of the two sensors, so a hash cannot be carried
// over from one serial number to another.
TEST(PasswordHashEdges, SaltChangesTheHash) {
    EXPECT_NE(create_password_hash(QString("pw"), 1), create_password_hash(QString("pw"), 2));
}

// QString takes any UTF-16 unit, but a surrogate without its partner has no UTF-8 form. Hashing a
// replacement character instead would give different broken passwords the same digest.
TEST(PasswordHashEdges, LoneSurrogateIsRefused) {
    QString broken;
    broken.append(QChar(0xD800));
    EXPECT_THROW(create_password_hash(broken, 1), std::invalid_argument);
}

}  // namespace
