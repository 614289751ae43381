#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryFile>

// Collects what the code under test prints on standard output (file descriptor 1) while alive,
// its debug lines above all. QtTest reports on standard output too, so keep a capture to the
// calls under test and check what it collected after finish().
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Stops capturing and returns everything printed; the file that held it is removed.
    QString finish();
    // finish(), split at line feeds; empty lines are left out.
    QStringList finishLines();

    // The lines of `output` that begin with `prefix`, each one up to the line feed before the next
    // such line (or the end), so that a line whose text holds line feeds stays whole.
    [[nodiscard]] static QStringList linesStartingWith(const QString &output, const QString &prefix);

private:
    void restore();

    QTemporaryFile m_file;
    int m_saved = -1;
};
