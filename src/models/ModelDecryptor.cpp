/*
 * Decrypts model data with AES in counter mode, starting from a counter derived from a label. The
 * overloads all end in the one that takes an offset, which moves the counter to the block holding
 * that offset, discards the keystream before it, and then runs the input through the cipher in
 * slices. Counter mode XORs data with a keystream, so the same call encrypts and decrypts, which
 * is why the encrypt functions of OpenSSL serve here. Failures are thrown as ModelDecryptorError.
 */
#include "models/ModelDecryptor.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

ModelDecryptorError::ModelDecryptorError(Kind kind, qint32 status)
    : QuorvinexError(kind == Kind::cryptorCreationFailed ? QStringLiteral("Could not set up decryption (status %1).").arg(status)
                                                         : QStringLiteral("Decryption failed (status %1).").arg(status))
    , m_kind(kind)
    , m_status(status)
{
}

namespace ModelDecryptor
{
namespace
{

// Lets unique_ptr free the context on every way out, the throws included.
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX *context) const
    {
        EVP_CIPHER_CTX_free(context);
    }
};

// Null for any other length, which the caller turns into an exception.
const EVP_CIPHER *cipherForKeyLength(qsizetype length)
{
    switch (length) {
    case 16:
        return EVP_aes_128_ctr();
    case 24:
        return EVP_aes_192_ctr();
    case 32:
        return EVP_aes_256_ctr();
    default:
        return nullptr;
    }
}

// OpenSSL has no numeric status for a refused key length; this mirrors CommonCrypto's kCCParamError.
constexpr qint32 parameterError = -4300;

// The library's reason code for its latest failure, or -1 when it left none.
qint32 openSslStatus()
{
    const unsigned long error = ERR_get_error();
    // Empties the rest of the queue, so that a later failure does not report a code left over from
    // this one.
    ERR_clear_error();
    return error ? qint32(ERR_GET_REASON(error)) : -1;
}

} // namespace

QByteArray initialCounter(const QString &label)
{
    const QByteArray labelBytes = label.toUtf8();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(labelBytes.constData()), size_t(labelBytes.size()), digest);
    // The counter is one AES block, so only the first 16 of the digest's 32 bytes are kept. The
    // same label gives the same counter each time.
    return QByteArray(reinterpret_cast<const char *>(digest), 16);
}

QByteArray decryptModelFile(const QByteArray &data, const QByteArray &key, const QString &label)
{
    return applyKeystream(data, key, initialCounter(label));
}

QByteArray applyKeystream(const QByteArray &data, const QByteArray &key, const QByteArray &counter)
{
    // Left unfilled because the call below either writes every byte or throws, and then the buffer
    // is dropped.
    QByteArray output(data.size(), Qt::Uninitialized);
    applyKeystream(data.constData(), output.data(), data.size(), key, counter);
    return output;
}

void applyKeystream(const char *in, char *out, qsizetype length, const QByteArray &key, const QByteArray &counter)
{
    applyKeystream(in, out, length, key, counter, 0);
}

// Adds a block count to the counter, read as a 128-bit big-endian number, the way the cipher
// itself steps it. This allows a start in mid-file without running through the earlier blocks.
QByteArray counterAfter(const QByteArray &counter, quint64 blocks)
{
    Q_ASSERT(counter.size() == 16);
    QByteArray result = counter;
    auto *bytes = reinterpret_cast<unsigned char *>(result.data());
    quint64 carry = blocks;
    for (int i = 15; i >= 0 && carry != 0; --i) {
        const quint64 sum = quint64(bytes[i]) + (carry & 0xff);
        bytes[i] = static_cast<unsigned char>(sum);
        // The rest of the count and the overflow of this byte move on together: adding 1 to a
        // counter ending in 00 ff makes the last byte 00 and carries 1, so it ends in 01 00. A
        // carry past the first byte is dropped, so the counter wraps.
        carry = (carry >> 8) + (sum >> 8);
    }
    return result;
}

// The offset is the position of the first input byte in the whole stream, not in the buffers. For
// offset 37 the counter advances 37 / 16 = 2 blocks and 5 keystream bytes are then skipped.
void applyKeystream(const char *in, char *out, qsizetype length, const QByteArray &key, const QByteArray &counter, qint64 offset)
{
    Q_ASSERT(counter.size() == 16);
    // The key length picks the AES variant, as the file format's reference cipher does.
    const EVP_CIPHER *cipher = cipherForKeyLength(key.size());
    if (!cipher)
        throw ModelDecryptorError(ModelDecryptorError::Kind::cryptorCreationFailed, parameterError);
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context)
        throw ModelDecryptorError(ModelDecryptorError::Kind::cryptorCreationFailed, 0);
    const QByteArray start = offset > 0 ? counterAfter(counter, quint64(offset) / 16) : counter;
    if (EVP_EncryptInit_ex(context.get(),
                           cipher,
                           nullptr,
                           reinterpret_cast<const unsigned char *>(key.constData()),
                           reinterpret_cast<const unsigned char *>(start.constData()))
        != 1)
        throw ModelDecryptorError(ModelDecryptorError::Kind::cryptorCreationFailed, openSslStatus());
    // An offset inside a block: use up the block's leading keystream bytes first (the cipher keeps
    // its place within a block between calls).
    if (const int skip = int(offset % 16); skip > 0) {
        // What is encrypted here does not matter: the call only moves the cipher forward, and its
        // output is discarded.
        unsigned char scratch[16] = {};
        int written = 0;
        if (EVP_EncryptUpdate(context.get(), scratch, &written, scratch, skip) != 1 || written != skip)
            throw ModelDecryptorError(ModelDecryptorError::Kind::updateFailed, openSslStatus());
    }

    // EVP_EncryptUpdate takes an int length: feed files over 2 GiB in slices; the counter carries on.
    constexpr qsizetype slice = qsizetype(1) << 30;
    // This offset counts within the buffers and hides the parameter, which has already been
    // applied. A zero length skips the loop.
    for (qsizetype offset = 0; offset < length; offset += slice) {
        const int part = int(std::min(slice, length - offset));
        int written = 0;
        if (EVP_EncryptUpdate(context.get(),
                              reinterpret_cast<unsigned char *>(out + offset),
                              &written,
                              reinterpret_cast<const unsigned char *>(in + offset),
                              part)
                != 1
            || written != part)
            throw ModelDecryptorError(ModelDecryptorError::Kind::updateFailed, openSslStatus());
    }
}

} // namespace ModelDecryptor
