/*
 * Encrypts a model file in pieces by running it through ModelDecryptor's keystream. encrypt_into
 * builds the target path and the label from the source's file name and hands them to encrypt_file,
 * which decodes the key, streams the data into a temporary file beside the target and renames it
 * after the last piece. A failed step there prints to standard error and returns false.
 */
#include "EncryptModel.h"

#include "TestModelCommon.h"

#include "models/ModelDecryptor.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testmodel
{

bool encrypt_file(const std::string &in, const std::string &out, const std::string &key_base64, const std::string &label)
{
    // Without the abort option Qt skips invalid characters, so a mistyped key would decode to a
    // different key instead of failing.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(key_base64), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        std::fprintf(stderr, "make-test-model encrypt: the key is not Base64\n");
        return false;
    }
    std::ifstream source(in, std::ios::binary);
    if (!source) {
        std::fprintf(stderr, "make-test-model encrypt: cannot read %s\n", in.c_str());
        return false;
    }
    // In pieces, so that a model of several gigabytes never sits whole in memory.
    const QByteArray counter = ModelDecryptor::initialCounter(QString::fromStdString(label));
    const std::string tmp = out + ".tmp";
    {
        // The stream has a block of its own so that it is flushed and closed before the rename.
        std::ofstream target(tmp, std::ios::binary | std::ios::trunc);
        std::vector<char> piece(size_t(16) << 20);
        qint64 offset = 0;
        while (source && target) {
            // The last, short read sets the stream's end state but still delivers its bytes. A 40
            // MiB file gives 16, 16 and 8 MiB; a 32 MiB one ends with a read of 0 bytes and the
            // break.
            source.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            const std::streamsize count = source.gcount();
            if (count <= 0) {
                break;
            }
            try {
                // Works in place. The offset is the piece's position in the file, so the pieces
                // continue one keystream instead of each restarting it.
                ModelDecryptor::applyKeystream(piece.data(), piece.data(), qsizetype(count), *decoded, counter, offset);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "make-test-model encrypt: %s\n", e.what());
                // Closed first because Windows does not delete a file that is still open.
                target.close();
                std::remove(tmp.c_str());
                return false;
            }
            target.write(piece.data(), count);
            offset += count;
        }
        if (!target || source.bad()) {
            std::fprintf(stderr, "make-test-model encrypt: cannot write %s\n", tmp.c_str());
            target.close();
            std::remove(tmp.c_str());
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, out, ec);
    if (ec) {
        std::fprintf(stderr, "make-test-model encrypt: cannot rename %s: %s\n", tmp.c_str(), ec.message().c_str());
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool encrypt_into(const std::string &path, const std::string &dir, const std::string &key_base64, const std::string &prefix)
{
    const std::string name = std::filesystem::path(path).filename().string();
    const std::filesystem::path target = std::filesystem::path(dir) / name;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (!encrypt_file(path, target.string(), key_base64, prefix + "/" + name)) {
        return false;
    }
    std::printf("%s: encrypted under the label %s/%s\n", target.string().c_str(), prefix.c_str(), name.c_str());
    return true;
}

} // namespace testmodel
