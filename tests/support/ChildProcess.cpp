/*
 * Runs a program until this object is destroyed, gathering its stdout and stderr as one text.
 */
#include "ChildProcess.h"

ChildProcess::ChildProcess(const QProcessEnvironment &environment)
{
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

ChildProcess::~ChildProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // Ten seconds to exit by itself, then it is killed.
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

void ChildProcess::start(const QString &program, const QStringList &arguments)
{
    m_process.start(program, arguments);
}

QString ChildProcess::output()
{
    // readAll() drains the buffer, so earlier output survives only in m_output.
    m_output += QString::fromUtf8(m_process.readAll());
    return m_output;
}
