// Key files of the calibration window: random texts, random DER structures
// in a PEM envelope, valid key files (from a seed in the input) with byte
// edits, and raw public keys. A text decodes to a key or gives a KeyError,
// never another exception; a decoded key writes a file that decodes to the
// same key, and a private key's signature verifies under its public key.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "configurator/ed25519.h"
#include "tests/fuzz/edits.h"
#include "vornlib/vornlib/value.h"

namespace ed = vornconfig::ed25519;
using vornlib::Bytes;

namespace {

std::string pem(const char* label, std::span<const std::uint8_t> der) {
    const std::string b64 = vornlib::base64_encode(Bytes(der.begin(), der.end()));
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

void private_file(const std::string& text) {
    try {
        const ed::PrivateKey key = ed::PrivateKey::from_pem(text);
        const Bytes pub = key.public_key().raw();
        if (ed::PrivateKey::from_pem(key.to_pem()).public_key().raw() != pub) __builtin_trap();
        const Bytes message(
            text.begin(),
            text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(text.size(), 64)));
        if (!key.public_key().verify(key.sign(message), message)) __builtin_trap();
    } catch (const ed::KeyError&) {
    }
}

void public_file(const std::string& text) {
    try {
        const ed::PublicKey key = ed::PublicKey::from_pem(text);
        const Bytes raw = key.raw();
        if (!ed::is_curve_point(raw)) __builtin_trap();
        if (ed::PublicKey::from_pem(key.to_pem()).raw() != raw) __builtin_trap();
    } catch (const ed::KeyError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            const std::string text = fuzzedit::text(in);
            private_file(text);
            public_file(text);
            break;
        }
        case 1:
            private_file(pem("PRIVATE KEY", in));
            public_file(pem("PUBLIC KEY", in));
            break;
        case 2: {
            const fuzzedit::Split parts = fuzzedit::split(in);
            Bytes seed(parts.build.begin(), parts.build.end());
            seed.resize(32);
            const ed::PrivateKey key = ed::PrivateKey::from_raw(seed);
            std::string priv = key.to_pem();
            std::string pub = key.public_key().to_pem();
            fuzzedit::apply(priv, parts.edits);
            fuzzedit::apply(pub, parts.edits);
            private_file(priv);
            public_file(pub);
            break;
        }
        default: {
            const Bytes raw(in.begin(), in.end());
            bool decoded = true;
            try {
                (void)ed::PublicKey::from_raw(raw);
            } catch (const ed::KeyError&) {
                decoded = false;
            }
            if (decoded != ed::is_curve_point(raw)) __builtin_trap();
            break;
        }
    }
    return 0;
}
