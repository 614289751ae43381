/*
 * Plays the server side of a model download: it makes file contents, answers requests for them and
 * describes them in a manifest. serve() wraps reply() as a route handler, and reply() decides
 * between a partial and a full answer from the request headers and the options. The entity tag is
 * derived from the content, so the same bytes get the same tag in every request and a resumed
 * download can be matched to its file.
 */
#include "TestModelFiles.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRandomGenerator>

namespace TestModelFiles
{

QByteArray bytes(qint64 size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char(generator.bounded(256));
    return data;
}

QByteArray entityTag(const QByteArray &file)
{
    return '"' + QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex().left(16) + '"';
}

TestService::Reply reply(const QByteArray &file, const TestService::Request &request, const ServeOptions &options)
{
    const QByteArray tag = entityTag(file);
    TestService::Reply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"},
                     {"Accept-Ranges", options.advertiseRanges ? "bytes" : "none"},
                     {"ETag", tag}};

    const QByteArray range = request.header("range");
    const QByteArray ifRange = request.header("if-range");
    qint64 start = -1;
    if (options.honourRange && range.startsWith("bytes=") && range.endsWith('-') && (ifRange.isEmpty() || ifRange == tag)) {
        bool ok = false;
        // Takes the digits between "bytes=" and the final dash: "bytes=100-" has 10 characters, so
        // 3 are read from position 6. A range with an end, such as "bytes=0-99", does not get here
        // and is answered with the whole file.
        start = range.mid(6, range.size() - 7).toLongLong(&ok);
        // A start at or past the end also falls back to the whole file with 200, not to an error
        // status.
        if (!ok || start < 0 || start >= file.size())
            start = -1;
    }
    if (start >= 0) {
        reply.status = 206;
        reply.body = file.mid(start);
        // For a 1000-byte file resumed at 100 this reads "bytes 100-999/1000"; the end is
        // inclusive.
        reply.headers.append(
            {"Content-Range",
             "bytes " + QByteArray::number(start) + '-' + QByteArray::number(file.size() - 1) + '/' + QByteArray::number(file.size())});
    } else {
        reply.status = 200;
        reply.body = file;
    }
    if (options.status)
        reply.status = *options.status;
    reply.stallAfter = options.stallAfter;
    reply.dropAfter = options.dropAfter;
    return reply;
}

TestService::Handler serve(const QByteArray &file, const ServeOptions &options)
{
    // Both are captured by value, so the handler does not depend on the caller's variables staying
    // alive.
    return [file, options](const TestService::Request &request) {
        return reply(file, request, options);
    };
}

QJsonObject manifest(const QString &baseURL, const QList<ListedFile> &files, std::optional<qint64> totalSizeBytes)
{
    QJsonArray names;
    QJsonObject sizes;
    qint64 sum = 0;
    for (const ListedFile &file : files) {
        names.append(file.name);
        // A file without a size is still listed in "files" but adds nothing to the sum.
        if (file.size) {
            sizes.insert(file.name, *file.size);
            if (!totalSizeBytes)
                sum += *file.size;
        }
    }
    return {
        {QStringLiteral("version"), QStringLiteral("1.0.0")},
        {QStringLiteral("model_type"), QStringLiteral("llm")},
        {QStringLiteral("display_name"), QStringLiteral("Test model")},
        {QStringLiteral("format"), QStringLiteral("gguf")},
        {QStringLiteral("base_url"), baseURL},
        {QStringLiteral("files"), names},
        {QStringLiteral("file_sizes"), sizes},
        {QStringLiteral("total_size_bytes"), totalSizeBytes.value_or(sum)},
    };
}

} // namespace TestModelFiles
