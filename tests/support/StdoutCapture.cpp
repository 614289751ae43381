/*
 * Points file descriptor 1 at a temporary file and keeps a duplicate of the real output to switch
 * back to. finish() switches back first, then reads the file and removes it. The destructor
 * switches back when finish() was not called.
 */
#include "StdoutCapture.h"

#include <QFile>

#include <cstdio>
#include <unistd.h>

StdoutCapture::StdoutCapture()
{
    // Text still buffered must reach the real output now, or it would be flushed into the file
    // later.
    std::fflush(stdout);
    if (!m_file.open())
        return;
    m_saved = dup(STDOUT_FILENO);
    dup2(m_file.handle(), STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    restore();
}

void StdoutCapture::restore()
{
    // After a restore m_saved is -1, so the destructor does nothing after finish().
    if (m_saved < 0)
        return;
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
    m_saved = -1;
}

QString StdoutCapture::finish()
{
    restore();
    QFile file(m_file.fileName());
    const QByteArray printed = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    // Gone at once: tests count what is left in the temporary folder.
    m_file.remove();
    return QString::fromUtf8(printed);
}

QStringList StdoutCapture::finishLines()
{
    return finish().split(u'\n', Qt::SkipEmptyParts);
}

QStringList StdoutCapture::linesStartingWith(const QString &output, const QString &prefix)
{
    const QString nextLine = QChar(u'\n') + prefix;
    qsizetype at = 0;
    if (!output.startsWith(prefix)) {
        at = output.indexOf(nextLine);
        if (at < 0)
            return {};
        ++at;
    }
    QStringList lines;
    while (at >= 0) {
        // With prefix "D:", the output "D: a\nb\nD: c\n" gives "D: a\nb" and then "D: c".
        const qsizetype next = output.indexOf(nextLine, at);
        QString line = output.mid(at, next < 0 ? -1 : next - at);
        if (next < 0 && line.endsWith(u'\n'))
            line.chop(1);
        lines.append(line);
        at = next < 0 ? -1 : next + 1;
    }
    return lines;
}
