// The memory a load may still take, read from trees laid out like /proc and /sys/fs/cgroup, and
// the load's refusal when a model would not fit.
#include "engines/common/MemoryRoom.h"
#include "engines/common/ModelStaging.h"
#include "engines/runtime/ModelRuntimeError.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

using Files = QList<std::pair<QString, QByteArray>>;

// Each data row describes a small file tree, which the test writes into a temporary folder and
// hands to MemoryRoom::read() as its two roots. The results therefore do not depend on the
// machine's own memory or control groups.
class MemoryRoomTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // `files` pairs a relative path with its content, `bytes` is the expected room, and
    // `limitedByGroup` tells whether a control group and not the system sets it. A room of -1
    // means unknown, which differs from 0, meaning nothing left.
    void read_data()
    {
        QTest::addColumn<Files>("files");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("limitedByGroup");
        // The total is three times the available amount, so a reader that took MemTotal would fail
        // the rows that expect the system's figure.
        const QByteArray meminfo = "MemTotal:       24000000 kB\nMemAvailable:    8000000 kB\n";
        // The kB of meminfo are units of 1024 bytes: 8,000,000 kB are 8,192,000,000 bytes.
        const qint64 system = 8'000'000LL * 1024;
        QTest::addRow("nothing readable") << Files{} << qint64(-1) << false;
        QTest::addRow("system only") << Files{{u"proc/meminfo"_s, meminfo}} << system << false;
        // The word "max" stands for no limit, so it must not be parsed as a number, and the usage
        // beside it plays no part.
        QTest::addRow("v2 without a limit") << Files{{u"proc/meminfo"_s, meminfo},
                                                     {u"proc/self/cgroup"_s, "0::/user.slice/app.scope\n"},
                                                     {u"cgroup/user.slice/app.scope/memory.max"_s, "max\n"},
                                                     {u"cgroup/user.slice/app.scope/memory.current"_s, "1000\n"}}
                                            << system << false;
        // 2,000,000,000 less 500,000,000 in use leaves 1,500,000,000, below the system's
        // 8,192,000,000, so the group decides.
        QTest::addRow("v2 limit less what is used") << Files{{u"proc/meminfo"_s, meminfo},
                                                             {u"proc/self/cgroup"_s, "0::/user.slice/app.scope\n"},
                                                             {u"cgroup/user.slice/app.scope/memory.max"_s, "2000000000\n"},
                                                             {u"cgroup/user.slice/app.scope/memory.current"_s, "500000000\n"}}
                                                    << qint64(1'500'000'000) << true;
        // The process's own group has no limit, but its parent allows 1,000,000,000 with
        // 900,000,000 used. Limits apply to the whole subtree, so the reader has to walk up the
        // path and keep the smallest room, here 100,000,000.
        QTest::addRow("v2 tighter limit of a parent") << Files{{u"proc/meminfo"_s, meminfo},
                                                               {u"proc/self/cgroup"_s, "0::/user.slice/app.scope\n"},
                                                               {u"cgroup/user.slice/app.scope/memory.max"_s, "max\n"},
                                                               {u"cgroup/user.slice/memory.max"_s, "1000000000\n"},
                                                               {u"cgroup/user.slice/memory.current"_s, "900000000\n"}}
                                                      << qint64(100'000'000) << true;
        // The group would allow 100,000,000,000 bytes, but only 8,192,000,000 are available, so
        // the smaller system figure wins and the flag stays false.
        QTest::addRow("v2 limit above what the system has")
            << Files{{u"proc/meminfo"_s, meminfo}, {u"proc/self/cgroup"_s, "0::/app\n"}, {u"cgroup/app/memory.max"_s, "100000000000\n"}}
            << system << false;
        // The line naming the memory controller gives the path, /box, which is looked up below
        // cgroup/memory. The other two lines belong to other hierarchies and must not be taken for
        // it. The room is 3,000,000,000 less 1,000,000,000.
        QTest::addRow("v1 limit") << Files{{u"proc/meminfo"_s, meminfo},
                                           {u"proc/self/cgroup"_s, "9:name=systemd:/\n4:memory:/box\n0::/\n"},
                                           {u"cgroup/memory/box/memory.limit_in_bytes"_s, "3000000000\n"},
                                           {u"cgroup/memory/box/memory.usage_in_bytes"_s, "1000000000\n"}}
                                  << qint64(2'000'000'000) << true;
        // The kernel can give file cache back, so it is taken off the usage: 1,900,000,000 less
        // 1,000,000,000 inactive and 500,000,000 active leaves 400,000,000 in use and
        // 1,600,000,000 free. Shared memory is counted under "file" but cannot simply be dropped,
        // which is why the two list sizes are used.
        QTest::addRow("v2 file cache does not count") << Files{{u"proc/meminfo"_s, meminfo},
                                                               {u"proc/self/cgroup"_s, "0::/app\n"},
                                                               {u"cgroup/app/memory.max"_s, "2000000000\n"},
                                                               {u"cgroup/app/memory.current"_s, "1900000000\n"},
                                                               {u"cgroup/app/memory.stat"_s,
                                                                "anon 400000000\nfile 1500000000\nshmem 100000000\n"
                                                                "inactive_file 1000000000\nactive_file 500000000\n"}}
                                                      << qint64(1'600'000'000) << true;
        // In v1 the plain counters cover the group alone and the total_ ones its subtree, as the
        // usage does. With the totals, 2,500,000,000 less 1,500,000,000 is 1,000,000,000 in use.
        // The plain values of 1 would leave a room of only 500,000,002.
        QTest::addRow("v1 file cache of the subtree does not count")
            << Files{{u"proc/meminfo"_s, meminfo},
                     {u"proc/self/cgroup"_s, "4:memory:/box\n"},
                     {u"cgroup/memory/box/memory.limit_in_bytes"_s, "3000000000\n"},
                     {u"cgroup/memory/box/memory.usage_in_bytes"_s, "2500000000\n"},
                     {u"cgroup/memory/box/memory.stat"_s,
                      "inactive_file 1\nactive_file 1\ntotal_inactive_file 1000000000\ntotal_active_file 500000000\n"}}
            << qint64(2'000'000'000) << true;
        // v1 has no word for "no limit" and reports a huge number instead, 2^63 less 4096. Being
        // far above the system's figure, it drops out of the comparison.
        QTest::addRow("v1 without a limit") << Files{{u"proc/meminfo"_s, meminfo},
                                                     {u"proc/self/cgroup"_s, "4:memory:/box\n"},
                                                     {u"cgroup/memory/box/memory.limit_in_bytes"_s, "9223372036854771712\n"}}
                                            << system << false;
        // 1000 less 5000 is negative and is raised to 0. A negative result could be mistaken for
        // the -1 that means unknown.
        QTest::addRow("group used past its limit") << Files{{u"proc/meminfo"_s, meminfo},
                                                            {u"proc/self/cgroup"_s, "0::/app\n"},
                                                            {u"cgroup/app/memory.max"_s, "1000\n"},
                                                            {u"cgroup/app/memory.current"_s, "5000\n"}}
                                                   << qint64(0) << true;
    }

    void read()
    {
        QFETCH(Files, files);
        QFETCH(qint64, bytes);
        QFETCH(bool, limitedByGroup);
        QTemporaryDir root;
        for (const auto &[path, content] : files) {
            // Creates the parent folders, for example proc/self for proc/self/cgroup, since QFile
            // does not create them.
            QVERIFY(QDir(root.path()).mkpath(QFileInfo(path).path()));
            // Declared inside the loop so that the file is closed, and its buffer written out,
            // before MemoryRoom::read() opens it.
            QFile file(root.filePath(path));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        }
        const MemoryRoom room = MemoryRoom::read(root.filePath(u"proc"_s), root.filePath(u"cgroup"_s));
        QCOMPARE(room.bytes, bytes);
        QCOMPARE(room.limitedByGroup, limitedByGroup);
    }

    // The address space left under the process's own limit (prlimit --as).
    void addressSpace_data()
    {
        QTest::addColumn<Files>("files");
        QTest::addColumn<qint64>("bytes");
        // VmPeak is twice VmSize so that a mix-up shows: the space mapped now counts, not the most
        // ever mapped.
        const QByteArray status = "Name:\tquorvinex\nVmPeak:\t 2000000 kB\nVmSize:\t 1000000 kB\n";
        const QByteArray header = "Limit                     Soft Limit           Hard Limit           Units     \n";
        QTest::addRow("no limit") << Files{{u"proc/self/status"_s, status},
                                           {u"proc/self/limits"_s,
                                            header + "Max address space         unlimited            unlimited            bytes     \n"}}
                                  << qint64(-1);
        // 1,000,000 kB mapped are 1,024,000,000 bytes, which leaves 2,976,000,000 of the soft
        // limit of 4,000,000,000. The hard limit is unlimited here, so reading the wrong column
        // would give -1.
        QTest::addRow("limit less what is mapped")
            << Files{{u"proc/self/status"_s, status},
                     {u"proc/self/limits"_s, header + "Max address space         4000000000           unlimited            bytes     \n"}}
            << qint64(4'000'000'000 - 1'024'000'000);
        // 1,024,000,000 bytes are mapped against a limit of 500,000,000; the result stops at 0 and
        // does not go negative.
        QTest::addRow("mapped past the limit")
            << Files{{u"proc/self/status"_s, status},
                     {u"proc/self/limits"_s, header + "Max address space         500000000            500000000            bytes     \n"}}
            << qint64(0);
        QTest::addRow("nothing readable") << Files{} << qint64(-1);
    }

    void addressSpace()
    {
        QFETCH(Files, files);
        QFETCH(qint64, bytes);
        QTemporaryDir root;
        for (const auto &[path, content] : files) {
            QVERIFY(QDir(root.path()).mkpath(QFileInfo(path).path()));
            QFile file(root.filePath(path));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        }
        QCOMPARE(MemoryRoom::read(root.filePath(u"proc"_s), root.filePath(u"cgroup"_s)).addressSpaceBytes, bytes);
    }

    // A model larger than the room is refused before anything is staged, with both figures.
    void modelThatDoesNotFit()
    {
        QTemporaryDir folder;
        QFile model(folder.filePath(u"model.gguf"_s));
        // resize() sets the length without writing any data, which is enough because the expected
        // figures follow from the file's size.
        QVERIFY(model.open(QIODevice::WriteOnly) && model.resize(3'000'000));
        model.close();
        const QStringList files{model.fileName()};
        // Neither call may throw: a model exactly as large as the room still fits, and a room of
        // -1 is unknown and refuses nothing.
        ModelStaging::requireMemoryFor(files, MemoryRoom{3'000'000, true});
        ModelStaging::requireMemoryFor(files, MemoryRoom{-1, false});
        try {
            ModelStaging::requireMemoryFor(files, MemoryRoom{1'200'000, true});
            QFAIL("a model larger than the room was not refused");
        } catch (const ModelRuntimeError &error) {
            QCOMPARE(
                QString::fromUtf8(error.what()),
                u"Not enough memory to load the model: it needs 3.0 MB, and 1.2 MB can be used (the memory limit set for this program)."_s);
        }
        // The staging and the runtime map a model three times over at their peak.
        ModelStaging::requireMemoryFor(files, MemoryRoom{-1, false, 9'000'000});
        try {
            ModelStaging::requireMemoryFor(files, MemoryRoom{-1, false, 5'000'000});
            QFAIL("a model larger than the address space left was not refused");
        } catch (const ModelRuntimeError &error) {
            QCOMPARE(
                QString::fromUtf8(error.what()),
                u"Not enough memory to load the model: it needs 9.0 MB, and 5.0 MB can be used (the address-space limit set for this program)."_s);
        }
    }
};

QTEST_GUILESS_MAIN(MemoryRoomTest)
#include "tst_memoryroom.moc"
