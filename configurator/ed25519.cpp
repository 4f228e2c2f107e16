#include "configurator/ed25519.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <limits>
#include <string>

namespace vornconfig::ed25519 {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// The last OpenSSL error as "library: reason", empty when there is none; the
// queue is emptied.
std::string openssl_reason() {
    unsigned long last = 0;
    while (const unsigned long e = ERR_get_error()) last = e;
    if (last == 0) return {};
    const char* lib = ERR_lib_error_string(last);
    const char* reason = ERR_reason_error_string(last);
    std::string out = lib ? lib : "OpenSSL";
    out += ": ";
    out += reason ? reason : std::to_string(ERR_GET_REASON(last));
    return out;
}

std::string with_reason(std::string text) {
    const std::string reason = openssl_reason();
    if (!reason.empty()) text += " (" + reason + ")";
    return text;
}

// Never asks: an encrypted key file fails to decode instead of prompting on
// a terminal the user does not see.
int no_passphrase(char*, int, int, void*) {
    return 0;
}

Bio memory_bio(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw UnexpectedStructureError("key file too large");
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) throw KeyError(with_reason("out of memory"));
    return bio;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(len));
}

vornlib::Bytes raw_public(EVP_PKEY* key) {
    vornlib::Bytes raw(kKeySize);
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != kKeySize)
        throw KeyError(with_reason("cannot read the public key"));
    return raw;
}

void require_ed25519(EVP_PKEY* key) {
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        const char* name = EVP_PKEY_get0_type_name(key);
        throw UnexpectedStructureError(std::string("not an Ed25519 key (") + (name ? name : "?") +
                                       ")");
    }
}

}  // namespace

struct PublicKey::Impl {
    Pkey key;
};
struct PrivateKey::Impl {
    Pkey key;
};

bool is_curve_point(const vornlib::Bytes& raw) {
    if (raw.size() != kKeySize) return false;
    // y: the 255 low bits, little-endian; x0: the top bit.
    unsigned char be[kKeySize];
    for (std::size_t i = 0; i < kKeySize; ++i) be[i] = raw[kKeySize - 1 - i];
    const bool x0 = (be[0] & 0x80) != 0;
    be[0] &= 0x7F;
    BnCtx ctx(BN_CTX_new());
    Bn p(BN_new()), y(BN_bin2bn(be, kKeySize, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()),
        v(BN_new()), x2(BN_new()), one(BN_new());
    if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !one)
        throw KeyError(with_reason("out of memory"));
    bool ok = BN_set_word(one.get(), 1) == 1;
    // p = 2^255 - 19
    ok = ok && BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1;
    if (!ok) throw KeyError(with_reason("curve arithmetic failed"));
    if (BN_cmp(y.get(), p.get()) >= 0) return false;
    // d = -121665 / 121666 mod p
    ok = BN_set_word(t.get(), 121666) == 1 &&
         BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
         BN_set_word(d.get(), 121665) == 1 &&
         BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) == 1;
    // u = y^2 - 1, v = d y^2 + 1, x2 = u / v
    ok = ok && BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) == 1 &&
         BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
         BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get()) == 1;
    if (!ok) throw KeyError(with_reason("curve arithmetic failed"));
    if (BN_is_zero(x2.get())) return !x0;
    // A root exists when x2 is a quadratic residue: x2^((p-1)/2) = 1.
    Bn e(BN_dup(p.get()));
    if (!e || BN_sub_word(e.get(), 1) != 1 || BN_rshift1(e.get(), e.get()) != 1 ||
        BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get()) != 1)
        throw KeyError(with_reason("curve arithmetic failed"));
    return BN_is_one(t.get());
}

PublicKey PublicKey::from_raw(const vornlib::Bytes& raw) {
    ERR_clear_error();
    if (raw.size() != kKeySize)
        throw UnexpectedStructureError("an Ed25519 public key has 32 bytes, not " +
                                       std::to_string(raw.size()));
    if (!is_curve_point(raw))
        throw MalformedPointError("the public key is no point of the Ed25519 curve");
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) throw UnexpectedStructureError(with_reason("not an Ed25519 public key"));
    return PublicKey(std::make_shared<Impl>(Impl{std::move(key)}));
}

PublicKey PublicKey::from_pem(std::string_view pem) {
    ERR_clear_error();
    Bio bio = memory_bio(pem);
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_passphrase, nullptr));
    if (!key) throw UnexpectedStructureError(with_reason("no public key in the text"));
    require_ed25519(key.get());
    // OpenSSL takes any 32 bytes; a key that is no curve point verifies
    // nothing and is refused like a broken file.
    if (!is_curve_point(raw_public(key.get())))
        throw MalformedPointError("the public key is no point of the Ed25519 curve");
    return PublicKey(std::make_shared<Impl>(Impl{std::move(key)}));
}

vornlib::Bytes PublicKey::raw() const {
    return raw_public(impl_->key.get());
}

std::string PublicKey::to_pem() const {
    ERR_clear_error();
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), impl_->key.get()) != 1)
        throw KeyError(with_reason("cannot encode the public key"));
    return bio_text(bio.get());
}

bool PublicKey::verify(const vornlib::Bytes& signature, const vornlib::Bytes& message) const {
    ERR_clear_error();
    if (signature.size() != kSignatureSize) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1)
        throw KeyError(with_reason("cannot start a verification"));
    const int r = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size());
    ERR_clear_error();
    return r == 1;
}

PrivateKey PrivateKey::generate() {
    ERR_clear_error();
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw KeyError(with_reason("cannot generate a key"));
    return PrivateKey(std::make_shared<Impl>(Impl{std::move(key)}));
}

PrivateKey PrivateKey::from_raw(const vornlib::Bytes& seed) {
    ERR_clear_error();
    if (seed.size() != kKeySize)
        throw UnexpectedStructureError("an Ed25519 private key has 32 bytes, not " +
                                       std::to_string(seed.size()));
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) throw KeyError(with_reason("not an Ed25519 private key"));
    return PrivateKey(std::make_shared<Impl>(Impl{std::move(key)}));
}

PrivateKey PrivateKey::from_pem(std::string_view pem) {
    ERR_clear_error();
    Bio bio = memory_bio(pem);
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
    if (!key) throw UnexpectedStructureError(with_reason("no unencrypted private key in the text"));
    require_ed25519(key.get());
    return PrivateKey(std::make_shared<Impl>(Impl{std::move(key)}));
}

PublicKey PrivateKey::public_key() const {
    ERR_clear_error();
    const vornlib::Bytes raw = raw_public(impl_->key.get());
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    if (!key) throw KeyError(with_reason("cannot derive the public key"));
    return PublicKey(std::make_shared<PublicKey::Impl>(PublicKey::Impl{std::move(key)}));
}

std::string PrivateKey::to_pem() const {
    ERR_clear_error();
    Bio bio(BIO_new(BIO_s_mem()));
    // PKCS#8 without encryption; OpenSSL writes version 0 without the
    // optional public key for Ed25519.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), impl_->key.get(), nullptr, nullptr, 0,
                                              nullptr, nullptr) != 1)
        throw KeyError(with_reason("cannot encode the private key"));
    return bio_text(bio.get());
}

vornlib::Bytes PrivateKey::sign(const vornlib::Bytes& message) const {
    ERR_clear_error();
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1)
        throw KeyError(with_reason("cannot start a signature"));
    vornlib::Bytes sig(kSignatureSize);
    std::size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
        len != kSignatureSize)
        throw KeyError(with_reason("signing failed"));
    return sig;
}

}  // namespace vornconfig::ed25519
