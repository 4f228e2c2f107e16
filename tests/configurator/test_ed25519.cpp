// Ed25519 keys and signatures: RFC 8032 section 7.1 tests 1 to 3, the RFC 8410
// PEM examples, our PEM files read by the openssl tool and our signatures
// checked by it, and the files we refuse.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>

#include "configurator/ed25519.h"
#include "vornlib/vornlib/value.h"

namespace ed = vornconfig::ed25519;
using vornlib::Bytes;

namespace {

Bytes hex(const std::string& h) {
    const QByteArray b = QByteArray::fromHex(QByteArray::fromStdString(h));
    return Bytes(b.begin(), b.end());
}

std::string to_hex(const Bytes& b) {
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()))
        .toHex()
        .toStdString();
}

struct Rfc8032 {
    const char* secret;
    const char* pub;
    const char* message;
    const char* signature;
};

const Rfc8032 kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Tests1To3) {
    for (const auto& t : kRfc8032) {
        const ed::PrivateKey key = ed::PrivateKey::from_raw(hex(t.secret));
        EXPECT_EQ(to_hex(key.public_key().raw()), t.pub);
        const Bytes sig = key.sign(hex(t.message));
        EXPECT_EQ(to_hex(sig), t.signature);
        const ed::PublicKey pub = ed::PublicKey::from_raw(hex(t.pub));
        EXPECT_TRUE(pub.verify(sig, hex(t.message)));
        // A tampered byte of the message or of the signature fails.
        Bytes other = hex(t.message);
        other.push_back(0);
        EXPECT_FALSE(pub.verify(sig, other));
        Bytes bad = sig;
        bad[10] ^= 0x01;
        EXPECT_FALSE(pub.verify(bad, hex(t.message)));
        // Wrong length or form: a failure, not an error.
        EXPECT_FALSE(pub.verify(Bytes(63, 0), hex(t.message)));
        EXPECT_FALSE(pub.verify(Bytes{}, hex(t.message)));
    }
}

TEST(Ed25519, Rfc8410Examples) {
    const ed::PublicKey pub = ed::PublicKey::from_pem(
        "-----BEGIN PUBLIC KEY-----\n"
        "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
        "-----END PUBLIC KEY-----\n");
    const std::string published =
        "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";
    EXPECT_EQ(to_hex(pub.raw()), published);
    const ed::PrivateKey priv = ed::PrivateKey::from_pem(
        "-----BEGIN PRIVATE KEY-----\n"
        "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
        "-----END PRIVATE KEY-----\n");
    EXPECT_EQ(to_hex(priv.public_key().raw()), published);
}

TEST(Ed25519, OurPemForms) {
    const ed::PrivateKey key = ed::PrivateKey::from_raw(hex(kRfc8032[1].secret));
    const std::string priv = key.to_pem();
    const std::string pub = key.public_key().to_pem();
    EXPECT_EQ(priv,
              "-----BEGIN PRIVATE KEY-----\n"
              "MC4CAQAwBQYDK2VwBCIEIEzNCJso/5banbbDRuwRTg9bijGfNaumJNqM9u1PuKb7\n"
              "-----END PRIVATE KEY-----\n");
    EXPECT_EQ(pub,
              "-----BEGIN PUBLIC KEY-----\n"
              "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\n"
              "-----END PUBLIC KEY-----\n");
    // And back.
    EXPECT_EQ(to_hex(ed::PrivateKey::from_pem(priv).public_key().raw()), kRfc8032[1].pub);
    EXPECT_EQ(to_hex(ed::PublicKey::from_pem(pub).raw()), kRfc8032[1].pub);
}

TEST(Ed25519, OpensslReadsOurFilesAndChecksOurSignatures) {
    if (std::system("openssl version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ed::PrivateKey key = ed::PrivateKey::generate();
    auto write = [&](const char* name, const QByteArray& data) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    const Bytes message = {0x40, 0xE2, 0x01, 0x00, 0x65, 0x00, 'c', 'a', 'l'};
    const Bytes sig = key.sign(message);
    write("priv.pem", QByteArray::fromStdString(key.to_pem()));
    write("pub.pem", QByteArray::fromStdString(key.public_key().to_pem()));
    write("msg.bin",
          QByteArray(reinterpret_cast<const char*>(message.data()), qsizetype(message.size())));
    write("sig.bin", QByteArray(reinterpret_cast<const char*>(sig.data()), qsizetype(sig.size())));
    const std::string d = dir.path().toStdString();
    auto run = [&](const std::string& cmd) {
        return std::system((cmd + " > /dev/null 2>&1").c_str());
    };
    EXPECT_EQ(run("openssl pkey -in " + d + "/priv.pem -noout"), 0);
    EXPECT_EQ(run("openssl pkey -pubin -in " + d + "/pub.pem -noout"), 0);
    // The private key file is PKCS#8 version 0 without the public key: 48 bytes of DER.
    EXPECT_EQ(run("test $(openssl pkey -in " + d + "/priv.pem -outform DER | wc -c) -eq 48"), 0);
    const std::string verify = "openssl pkeyutl -verify -pubin -inkey " + d +
                               "/pub.pem -rawin -in " + d + "/msg.bin -sigfile " + d + "/sig.bin";
    EXPECT_EQ(run(verify), 0);
    Bytes bad = sig;
    bad[0] ^= 0x80;
    write("sig.bin", QByteArray(reinterpret_cast<const char*>(bad.data()), qsizetype(bad.size())));
    EXPECT_NE(run(verify), 0);
}

TEST(Ed25519, RefusedFiles) {
    struct Row {
        const char* name;
        const char* pem;
        bool as_private;
    };
    const Row rows[] = {
        {"a public key as private key",
         "-----BEGIN PUBLIC "
         "KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
         "-----END PUBLIC KEY-----\n",
         true},
        {"a private key as public key",
         "-----BEGIN PRIVATE "
         "KEY-----\nMC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
         "-----END PRIVATE KEY-----\n",
         false},
        {"an EC private key",
         "-----BEGIN PRIVATE KEY-----\n"
         "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgGi1MpucW8ILtC/G9\n"
         "YZhZZ6WIwbF5r47obxOdG1G8Gp2hRANCAAQMBUMNHrRUHH5Bp4LPgDHXYXDyZ7Zd\n"
         "zuwvPjJmNhDPr4qmKekSoMtEOKmDB9OdTFTZQlwQvTjTgIJ/xeMTAi6F\n"
         "-----END PRIVATE KEY-----\n",
         true},
        {"an EC public key",
         "-----BEGIN PUBLIC KEY-----\n"
         "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAExhPDxD47tjRRWhlN5QzZ0OD7KRuh\n"
         "9SYmcFDfhSukITXxfwzW47DprCxdteMruzNetO0MdwVV1kSo308RJONlcA==\n"
         "-----END PUBLIC KEY-----\n",
         false},
        {"an encrypted private key (never asks for a passphrase)",
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
         "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAj+PB4FIuOAeAICCAAw\n"
         "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEASoEEEYb7twOPvJcYrBEuK88DPQEQFjJ\n"
         "+12IVSDVfKqs/QrysVe4SYf69kJwLKmww634NIjhEH27QfEguyWN6C56zcgAK4ME\n"
         "7xol5LaRvDZAwcYWVdc=\n"
         "-----END ENCRYPTED PRIVATE KEY-----\n",
         true},
        {"broken Base64",
         "-----BEGIN PUBLIC "
         "KEY-----\nMCowBQYDK2VwAyEAGb9ECWmE!!!6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
         "-----END PUBLIC KEY-----\n",
         false},
        {"a cut DER structure",
         "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrB\n-----END PUBLIC KEY-----\n",
         false},
        {"no PEM block", "just some text\n", true},
        {"empty", "", false},
    };
    for (const auto& r : rows) {
        if (r.as_private)
            EXPECT_THROW(ed::PrivateKey::from_pem(r.pem), ed::UnexpectedStructureError) << r.name;
        else
            EXPECT_THROW(ed::PublicKey::from_pem(r.pem), ed::UnexpectedStructureError) << r.name;
    }
    try {
        ed::PublicKey::from_pem("");
    } catch (const ed::KeyError& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

TEST(Ed25519, PublicKeysThatAreNoCurvePoint) {
    // y = 2 has no x on the curve; OpenSSL itself takes the file.
    EXPECT_THROW(
        ed::PublicKey::from_pem("-----BEGIN PUBLIC KEY-----\n"
                                "MCowBQYDK2VwAyEAAgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
                                "-----END PUBLIC KEY-----\n"),
        ed::MalformedPointError);
    // y = 1 with the sign bit set: x would be 0 and odd.
    EXPECT_FALSE(ed::is_curve_point(
        hex("0100000000000000000000000000000000000000000000000000000000000080")));
    EXPECT_TRUE(ed::is_curve_point(
        hex("0100000000000000000000000000000000000000000000000000000000000000")));
    // y = p is not reduced.
    EXPECT_FALSE(ed::is_curve_point(
        hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
    EXPECT_THROW(ed::PublicKey::from_raw(
                     hex("0200000000000000000000000000000000000000000000000000000000000000")),
                 ed::MalformedPointError);
    for (const auto& t : kRfc8032) EXPECT_TRUE(ed::is_curve_point(hex(t.pub)));
}

TEST(Ed25519, DeterministicSignatures) {
    const ed::PrivateKey key = ed::PrivateKey::generate();
    const Bytes m = {1, 2, 3};
    EXPECT_EQ(key.sign(m), key.sign(m));
    const ed::PrivateKey other = ed::PrivateKey::generate();
    EXPECT_NE(key.public_key().raw(), other.public_key().raw());
    EXPECT_FALSE(other.public_key().verify(key.sign(m), m));
}

}  // namespace
