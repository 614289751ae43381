#pragma once

#include "TestService.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// Model files and manifests as the service serves them, for download tests.
namespace TestModelFiles
{

struct ServeOptions {
    // Answer a "Range: bytes=N-" request with 206 and the rest of the file (else the whole file, 200).
    bool honourRange = true;
    // Announce "Accept-Ranges: bytes" (else "none").
    bool advertiseRanges = true;
    // Replaces the status (the body is still the file's bytes).
    std::optional<int> status;
    // Body bytes of this reply sent before the connection goes silent, or is cut.
    qint64 stallAfter = -1;
    qint64 dropAfter = -1;
};

// Deterministic bytes that differ from seed to seed.
[[nodiscard]] QByteArray bytes(qint64 size, quint32 seed);
// The strong entity tag served with `file`.
[[nodiscard]] QByteArray entityTag(const QByteArray &file);

// The reply to one request for `file`: 206 with Content-Range for "bytes=N-" (when the If-Range
// tag, if any, matches), else 200 with the whole file; always Accept-Ranges and ETag.
[[nodiscard]] TestService::Reply reply(const QByteArray &file, const TestService::Request &request = {}, const ServeOptions &options = {});
// A route handler answering every request with reply().
[[nodiscard]] TestService::Handler serve(const QByteArray &file, const ServeOptions &options = {});

struct ListedFile {
    QString name;
    // Absent: no "file_sizes" entry.
    std::optional<qint64> size;
};

// A readable manifest; "total_size_bytes" is the sum of the listed sizes unless given.
[[nodiscard]] QJsonObject
manifest(const QString &baseURL, const QList<ListedFile> &files, std::optional<qint64> totalSizeBytes = std::nullopt);

} // namespace TestModelFiles
