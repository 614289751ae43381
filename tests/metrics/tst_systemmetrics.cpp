/*
 * Turns scripted tick counts and GPU memory figures into load values between 0 and 1 and checks
 * the result. Each call of sample() uses up one scripted reading, and the processor figure is the
 * used ticks divided by the total ticks between two successful readings. Order matters: the first
 * reading only sets a baseline, and a signal spy counts only what is announced after its creation.
 * GPU pressure comes from two callbacks instead, and the parser of /proc/stat is tried directly on
 * text.
 */
#include "metrics/SystemMetrics.h"

#include <QSignalSpy>
#include <QTest>

namespace
{

// Feeds the metrics a scripted series of tick sums.
struct ScriptedTicks {
    QList<std::optional<CpuTicks>> series;
    std::optional<CpuTicks> operator()()
    {
        // An exhausted script looks like a failed read, so a test may sample more often than it
        // has readings. Taking from the list changes it, which is why the operator is not const.
        return series.isEmpty() ? std::nullopt : series.takeFirst();
    }
};

} // namespace

class SystemMetricsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deltaRules_data()
    {
        QTest::addColumn<CpuTicks>("first");
        QTest::addColumn<CpuTicks>("second");
        QTest::addColumn<double>("expected"); // -1: nothing published, the old value stays

        QTest::newRow("quarter busy") << CpuTicks{100, 1000} << CpuTicks{150, 1200} << 0.25;
        // No ticks passed in total, so there is nothing to divide by and the value of the sample
        // before must stay.
        QTest::newRow("equal totals keep the value") << CpuTicks{100, 1000} << CpuTicks{180, 1000} << -1.0;
        QTest::newRow("used going down gives 0") << CpuTicks{100, 1000} << CpuTicks{90, 1100} << 0.0;
        QTest::newRow("counters past 2^31") << CpuTicks{3'000'000'000ULL, 6'000'000'000ULL} << CpuTicks{3'000'000'500ULL, 6'000'001'000ULL}
                                            << 0.5;
    }

    void deltaRules()
    {
        QFETCH(CpuTicks, first);
        QFETCH(CpuTicks, second);
        QFETCH(double, expected);

        // A zero baseline, then a known value, then the pair under test.
        SystemMetrics metrics(ScriptedTicks{{CpuTicks{0, 0}, CpuTicks{7, 10}, first, second}}, std::nullopt, 60'000);
        metrics.sample();
        metrics.sample();
        QCOMPARE(metrics.cpuUsage(), 0.7);
        metrics.sample();
        // Created after the third sample, so that only the pair under test is counted.
        QSignalSpy published(&metrics, &SystemMetrics::cpuUsageChanged);
        metrics.sample();
        QCOMPARE(published.size(), expected < 0 ? 0 : 1);
        // When nothing is published, the figure is still the third sample's: from 7, 10 to 100,
        // 1000 that is 93 / 990.
        QCOMPARE(metrics.cpuUsage(), expected < 0 ? double(first.used - 7) / double(first.total - 10) : expected);
        // The baseline moves to the newest reading even when no value came out of it.
        QCOMPARE(metrics.previousCPUTicks(), std::optional<CpuTicks>(second));
    }

    void failedReadKeepsBaseline()
    {
        SystemMetrics metrics(ScriptedTicks{{CpuTicks{100, 1000}, std::nullopt, CpuTicks{150, 1200}}}, std::nullopt, 60'000);
        metrics.sample();
        metrics.sample();
        QCOMPARE(metrics.previousCPUTicks(), std::optional<CpuTicks>(CpuTicks{100, 1000}));
        metrics.sample();
        // The difference spans the failed read: 50 of 200 ticks. Had the failure dropped the
        // baseline, this sample would only have set a new one.
        QCOMPARE(metrics.cpuUsage(), 0.25);
    }

    void startSamplingTakesBaselineThenPublishesOnTick()
    {
        SystemMetrics metrics(ScriptedTicks{{CpuTicks{100, 1000}, CpuTicks{150, 1200}}}, std::nullopt, 50);
        QSignalSpy published(&metrics, &SystemMetrics::cpuUsageChanged);
        metrics.startSampling();
        QCOMPARE(metrics.cpuUsage(), 0.0);
        // The baseline is there as soon as startSampling() returns, before the event loop has run;
        // the value follows with the first timer tick, which QTRY_COMPARE waits for.
        QCOMPARE(metrics.previousCPUTicks(), std::optional<CpuTicks>(CpuTicks{100, 1000}));
        QCOMPARE(published.size(), 0);
        QTRY_COMPARE(published.size(), 1);
        QCOMPARE(metrics.cpuUsage(), 0.25);
    }

    void gpuPressure_data()
    {
        QTest::addColumn<qint64>("allocated");
        QTest::addColumn<quint64>("maximum");
        QTest::addColumn<double>("expected");
        QTest::newRow("no maximum") << qint64(100) << quint64(0) << 0.0;
        QTest::newRow("twice the maximum is capped") << qint64(2000) << quint64(1000) << 1.0;
        QTest::newRow("a quarter") << qint64(250) << quint64(1000) << 0.25;
    }

    void gpuPressure()
    {
        QFETCH(qint64, allocated);
        QFETCH(quint64, maximum);
        QFETCH(double, expected);
        SystemMetrics::GpuDevice device{[=] {
                                            return allocated;
                                        },
                                        [=] {
                                            return maximum;
                                        }};
        // The empty script keeps processor readings out of this case.
        SystemMetrics metrics(ScriptedTicks{}, device, 60'000);
        QSignalSpy published(&metrics, &SystemMetrics::gpuMemoryPressureChanged);
        metrics.sample();
        metrics.sample();
        QCOMPARE(metrics.gpuMemoryPressure(), expected);
        QCOMPARE(published.size(), 2); // announced on every sample, changed or not
    }

    void withoutGpuPressureStaysZero()
    {
        SystemMetrics metrics(std::nullopt);
        QSignalSpy published(&metrics, &SystemMetrics::gpuMemoryPressureChanged);
        metrics.sample();
        metrics.sample();
        QCOMPARE(metrics.gpuMemoryPressure(), 0.0);
        QCOMPARE(published.size(), 0);
    }

    void procStatParsing()
    {
        // The per-processor lines are summed: 1 + 2 + 3 used and 4 idle on cpu0, 2^32 used and 10
        // idle on cpu1, which needs sums wider than 32 bits.
        const QByteArray stat =
            "cpu  10 20 30 40 5 0 0 0 0 0\n"
            "cpu0 1 2 3 4 5 6 7 0 0 0\n"
            "cpu1 4294967296 0 0 10 0 0 0 0 0 0\n"
            "intr 1 2 3\n";
        // used = user + nice + system, total = used + idle; the aggregate line is left out.
        QCOMPARE(CpuTicks::fromProcStat(stat), std::optional<CpuTicks>(CpuTicks{6 + 4294967296ULL, 10 + 4294967306ULL}));
        QCOMPARE(CpuTicks::fromProcStat("intr 1 2\n"), std::nullopt);
        // One unreadable number makes the whole result empty instead of a partial sum.
        QCOMPARE(CpuTicks::fromProcStat("cpu0 1 x 3 4\n"), std::nullopt);
        QVERIFY(CpuTicks::readSystem().has_value());
    }
};

QTEST_GUILESS_MAIN(SystemMetricsTest)
#include "tst_systemmetrics.moc"
