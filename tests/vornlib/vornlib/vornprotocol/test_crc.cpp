/*
 * Checks an 8-bit and a 16-bit checksum, first against fixed values and then against Boost on 500
 * pseudo-random messages. Both classes split the work the same way: init gives a start register,
 * update runs data through it, and calc adds the final step, so the tests look at the raw register
 * and the finished value separately. The random test also appends the checksum to its message and
 * expects a constant result, which is how a receiver can check a frame without cutting the
 * checksum off.
 */
#include <gtest/gtest.h>

#include <boost/crc.hpp>
#include <random>
#include <string>

#include "vornlib/vornlib/vornprotocol/crc.h"
#include "vornlib/vornlib/vornprotocol/vorncrc.h"

namespace {

using vornlib::Bytes;
using vornlib::Crc16;
using vornlib::VornCrc;

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(VornCrc, CatalogueCheckAndResidue) {
    EXPECT_EQ(VornCrc::calc(ascii("123456789")), 0xDF);
    // update stops before the final inversion: 0x20 ^ 0xFF gives the 0xDF above. Likewise empty
    // input leaves the register at 0xFF, which inverts to 0x00.
    EXPECT_EQ(VornCrc::update(VornCrc::init(), ascii("123456789")), 0x20);
    EXPECT_EQ(VornCrc::calc(Bytes{}), 0x00);
    EXPECT_EQ(VornCrc::calc(std::uint8_t{0}), 0xBD);
    EXPECT_EQ(VornCrc::calc(Bytes{0}), 0xBD);
    EXPECT_EQ(VornCrc::calcb(ascii("123456789")), Bytes{0xDF});
}

TEST(VornCrc, TableEntries) {
    EXPECT_EQ(VornCrc::_table[0], 0x00);
    EXPECT_EQ(VornCrc::_table[1], 0x2F);
    EXPECT_EQ(VornCrc::_table[2], 0x5E);
    EXPECT_EQ(VornCrc::_table[0x80], 0xE3);
    EXPECT_EQ(VornCrc::_table[0xFF], 0x42);
}

TEST(VornCrc, PartsConcatenate) {
    Bytes a{1, 2}, c{4, 5};
    EXPECT_EQ(VornCrc::update(VornCrc::init(), a, std::uint8_t{3}, c),
              VornCrc::update(VornCrc::init(), Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(VornCrc::update(0x37), 0x37);
}

TEST(Crc16, CatalogueValues) {
    EXPECT_EQ(Crc16::calc(ascii("123456789")), 0xBB3D);
    EXPECT_EQ(Crc16::calcb(ascii("123456789")), (Bytes{0x3D, 0xBB}));
    // The register is kept unreflected; calc mirrors its 16 bits, turning 0xBCDD into 0xBB3D.
    // calcb then puts the low byte first.
    EXPECT_EQ(Crc16::update(Crc16::init(), ascii("123456789")), 0xBCDD);
    EXPECT_EQ(Crc16::calc(Bytes{}), 0x0000);
    EXPECT_EQ(Crc16::calcb(Bytes{1, 2, 3}), (Bytes{0x10, 0xA1}));
    EXPECT_EQ(Crc16::calc(0x31u), 0xD4C1);
    EXPECT_EQ(Crc16::_update_one(0, 0x100), 0);
    EXPECT_EQ(Crc16::reflect(0x0001), 0x8000);
    EXPECT_EQ(Crc16::reflect(0x8005), 0xA001);
    // Bits above the low 16 are dropped: 0x2345 mirrored is 0xA2C4.
    EXPECT_EQ(Crc16::reflect(0x12345), 0xA2C4);
}

TEST(Crc, AgreesWithBoostCrcAndLeavesResidueOnRandomInput) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 500; ++round) {
        Bytes m(rng() % 300);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        boost::crc_optimal<8, 0x2F, 0xFF, 0xFF, false, false> b8;
        b8.process_bytes(m.data(), m.size());
        ASSERT_EQ(VornCrc::calc(m), b8.checksum());
        boost::crc_16_type b16;
        b16.process_bytes(m.data(), m.size());
        ASSERT_EQ(Crc16::calc(m), b16.checksum());

        // With register x, the appended checksum is x ^ 0xFF, so the last table index is 0xFF
        // whatever the message was.
        ASSERT_EQ(VornCrc::update(VornCrc::init(), m, VornCrc::calc(m)), VornCrc::Magic);
        Bytes r = m;
        auto t = Crc16::calcb(m);
        r.insert(r.end(), t.begin(), t.end());
        ASSERT_EQ(Crc16::calc(r), 0);
        // any single bit flip is seen
        size_t bit = rng() % (r.size() * 8);
        // The two checksum bytes keep r from being empty, even for a message of length 0, so the
        // modulo above has a non-zero divisor.
        r[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_NE(Crc16::calc(r), 0);
    }
}

}  // namespace
