#pragma once

namespace vireloft {

// Developer tools for RSA key pairs kept in hexadecimal key files (the DER of
// one key as upper-case hexadecimal, no separators, no line break): making a
// pair, turning a key into C source, and one-block encryption with a key
// file. Library errors are caught and reported by result code.
enum KeyToolResult : int {
  kKeyToolOk = 0,
  kKeyToolBadArgument = -1,  // null or empty name or text, size 0, no out pointer
  kKeyToolFileError = -3,    // a file cannot be read or written, or a key does not decode
  kKeyToolCryptoError = -4,  // generation, encryption or decryption failed
};

// The size and public exponent of the pairs the key tool makes.
inline constexpr unsigned int kRsaKeyBits = 3072;
inline constexpr long kRsaPublicExponent = 65537;

// Makes an RSA pair (public exponent kRsaPublicExponent) of the given size;
// the private key file (PKCS#8) is created readable by its owner only. seed
// null: fresh random text. On failure neither file is left behind.
int GenerateRsaKeyPair(unsigned int bits, const char* privateKeyFile, const char* publicKeyFile,
                       const char* seed);

// Writes the key of a hexadecimal key file as C source: a length and a byte
// array named g_n<kind><keySet>KeyLen and g_ac<kind><keySet>Key, CR LF lines.
int WriteKeyAsCSource(const char* keyFile, const char* keySet, const char* kind, const char* outputFile);

// Generates a pair into "<file>.tmp" names and writes both C sources; the
// temporary key files are removed afterwards, whatever the outcome.
int MakeKeyPairSource(unsigned int bits, const char* keySet, const char* privateSourceFile,
                      const char* publicSourceFile);

// "499602D2" and the upper-case hexadecimal of one OAEP block of the text (up
// to its NUL; at most the modulus bytes less 42), in a new malloc'ed buffer.
int RsaEncryptWithKeyFile(const char* publicKeyFile, const char* text, int* outLength, char** outBuffer,
                          const char* seed);

// Decrypts such a text; *outText receives a new malloc'ed copy of the plain text.
int RsaDecryptWithKeyFile(const char* privateKeyFile, const char* text, char** outText);

// Round trips through the type-2 and passphrase ciphers, one of them over a
// 20,480,000-byte buffer. 0 when every round trip gave back its input, else -1.
int CipherSelfTest();

}  // namespace vireloft
