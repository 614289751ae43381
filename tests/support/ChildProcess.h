#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A process of the test's own with its output (both channels) kept; ended, and waited for, when
// it goes.
class ChildProcess
{
public:
    explicit ChildProcess(const QProcessEnvironment &environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    void start(const QString &program, const QStringList &arguments = {});
    QProcess &process()
    {
        return m_process;
    }
    // All it has written so far.
    QString output();

private:
    QProcess m_process;
    QString m_output;
};
