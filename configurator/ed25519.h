// Ed25519 keys and signatures (RFC 8032, pure Ed25519) over OpenSSL 3: key
// generation, signing, verification, and the two PEM key files of the
// calibration window: an unencrypted PKCS#8 private key (version 0, no
// public key inside) and a SubjectPublicKeyInfo public key (RFC 8410).
//
// Keys are immutable values; copies share one OpenSSL key object. Every
// function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vornlib/vornlib/vornlib.h"

namespace vornconfig::ed25519 {

/// A key file that does not decode. what() describes the fault.
class KeyError : public vornlib::VornLibError {
  public:
    using vornlib::VornLibError::VornLibError;
};
/// The text holds no key of the expected kind and form: no PEM block of
/// that label, broken Base64, an unexpected DER structure, an encrypted
/// key, or a key of another algorithm.
class UnexpectedStructureError : public KeyError {
  public:
    using KeyError::KeyError;
};
/// A public key whose 32 bytes are no point of the curve.
class MalformedPointError : public KeyError {
  public:
    using KeyError::KeyError;
};

class PublicKey {
  public:
    /// The 32 bytes of the key (RFC 8032 encoding). MalformedPointError when
    /// they are no curve point, UnexpectedStructureError for another length.
    static PublicKey from_raw(const vornlib::Bytes& raw);
    /// Decodes a SubjectPublicKeyInfo PEM text.
    static PublicKey from_pem(std::string_view pem);

    vornlib::Bytes raw() const;
    /// "-----BEGIN PUBLIC KEY-----" ... with Base64 lines of 64 characters.
    std::string to_pem() const;
    /// True when `signature` is the Ed25519 signature of `message` under
    /// this key; a signature of another length or form gives false.
    bool verify(const vornlib::Bytes& signature, const vornlib::Bytes& message) const;

    struct Impl;

  private:
    explicit PublicKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    friend class PrivateKey;
    std::shared_ptr<Impl> impl_;
};

class PrivateKey {
  public:
    /// A new random key.
    static PrivateKey generate();
    /// The 32-byte private key (the RFC 8032 seed).
    static PrivateKey from_raw(const vornlib::Bytes& seed);
    /// Decodes an unencrypted PKCS#8 PEM text. An encrypted one is refused,
    /// never asked for a passphrase.
    static PrivateKey from_pem(std::string_view pem);

    PublicKey public_key() const;
    /// "-----BEGIN PRIVATE KEY-----" ... (PKCS#8 version 0, no public key).
    std::string to_pem() const;
    /// The 64-byte signature of `message` (deterministic).
    vornlib::Bytes sign(const vornlib::Bytes& message) const;

    struct Impl;

  private:
    explicit PrivateKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

/// True when the 32 bytes encode a point of edwards25519 (RFC 8032 5.1.3:
/// y below p, and x^2 = (y^2 - 1) / (d y^2 + 1) has a root, which is not 0
/// when the sign bit is set).
bool is_curve_point(const vornlib::Bytes& raw);

}  // namespace vornconfig::ed25519
