#pragma once

#include "errors/QuorvinexError.h"

#include <QByteArray>
#include <QString>

class ModelDecryptorError : public QuorvinexError
{
public:
    enum class Kind { cryptorCreationFailed, updateFailed };

    ModelDecryptorError(Kind kind, qint32 status);

    [[nodiscard]] Kind kind() const
    {
        return m_kind;
    }
    [[nodiscard]] qint32 status() const
    {
        return m_status;
    }

private:
    Kind m_kind;
    qint32 m_status;
};

// Model files are AES-256-CTR ciphertext with no header: the initial counter block is the first
// 16 bytes of SHA-256(label) and the whole block counts up as one 128-bit big-endian number.
// Label: "base/<file name>" or "vision/<file name>". The same transform encrypts.
namespace ModelDecryptor
{

// Throws ModelDecryptorError; a wrong key or label is not detected (wrong bytes, right length).
[[nodiscard]] QByteArray decryptModelFile(const QByteArray &data, const QByteArray &key, const QString &label);

// The first 16 bytes of SHA-256(label).
[[nodiscard]] QByteArray initialCounter(const QString &label);
// The counter-mode transform from a given 16-byte initial counter block.
[[nodiscard]] QByteArray applyKeystream(const QByteArray &data, const QByteArray &key, const QByteArray &counter);
// The same into caller-owned memory of at least `length` bytes (may equal `in`).
void applyKeystream(const char *in, char *out, qsizetype length, const QByteArray &key, const QByteArray &counter);
// The transform of bytes `offset` to `offset + length` of a stream that starts at `counter`, so that
// a file can be decrypted in pieces, in any order and on several threads; any offset is allowed.
void applyKeystream(const char *in, char *out, qsizetype length, const QByteArray &key, const QByteArray &counter, qint64 offset);
// The counter block `blocks` steps after `counter`, carrying through all 16 bytes and wrapping.
[[nodiscard]] QByteArray counterAfter(const QByteArray &counter, quint64 blocks);

} // namespace ModelDecryptor
