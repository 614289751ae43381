/*
 * Checks where MacVisionEngine::truncateRepetitionLoop cuts text that falls into repeating a
 * phrase, and what it prints when it does. Each data row pairs an input with the text to keep and
 * the exact log line. Together the rows fix the search order: longer phrases are tried before
 * shorter ones, and within one length the earliest start wins. Standard output is captured around
 * the call, so the result and the log line come from the same run.
 */
#include "StdoutCapture.h"
#include "engines/vision/MacVisionEngine.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

class RepetitionLoopTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void truncate_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The detection line, or empty when the text has no loop.
        QTest::addColumn<QString>("line");

        // Word positions count from 0, so the first "5" is word 3 of 8. Text after the loop is
        // dropped with it: "dollars" is not kept.
        QTest::addRow("number repeated four times")
            << u"The total was 5 5 5 5 dollars"_s << u"The total was"_s
            << u"DEBUG[Vision] repetition loop detected — phrase(1w)=\"5\" repeated 4x at word 3/8"_s;
        QTest::addRow("nothing but a loop") << u"x y x y x y x y"_s << QString()
                                            << u"DEBUG[Vision] repetition loop detected — phrase(2w)=\"x y\" repeated 4x at word 0/8"_s;
        // Five spaces give four empty words in a row.
        QTest::addRow("five spaces") << u"a     b"_s << u"a"_s
                                     << u"DEBUG[Vision] repetition loop detected — phrase(1w)=\"\" repeated 4x at word 1/6"_s;
        // "c c c c" starts earlier, but a two-word loop is looked for first.
        QTest::addRow("longer phrase wins") << u"c c c c d e f g f g f g f g"_s << u"c c c c d e"_s
                                            << u"DEBUG[Vision] repetition loop detected — phrase(2w)=\"f g\" repeated 4x at word 6/14"_s;
        QTest::addRow("earliest start for one length")
            << u"p q q q q r r r r"_s << u"p"_s << u"DEBUG[Vision] repetition loop detected — phrase(1w)=\"q\" repeated 4x at word 1/9"_s;
        // Six copies of "on" make just three of "on on", one short of the required four, so the
        // search falls through to the one-word phrase.
        QTest::addRow("the whole run counts") << u"go on on on on on on"_s << u"go"_s
                                              << u"DEBUG[Vision] repetition loop detected — phrase(1w)=\"on\" repeated 6x at word 1/7"_s;
        QTest::addRow("eight-word phrase")
            << u"start 1 2 3 4 5 6 7 8 1 2 3 4 5 6 7 8 1 2 3 4 5 6 7 8 1 2 3 4 5 6 7 8"_s << u"start"_s
            << u"DEBUG[Vision] repetition loop detected — phrase(8w)=\"1 2 3 4 5 6 7 8\" repeated 4x at word 1/33"_s;
        QTest::addRow("three copies unchanged") << u"one two one two one two end"_s << u"one two one two one two end"_s << QString();
        QTest::addRow("fewer than four words") << u"5 5 5"_s << u"5 5 5"_s << QString();
        QTest::addRow("empty text") << QString() << QString() << QString();
        // Only the space splits words: a line feed or a tab belongs to its word.
        QTest::addRow("line feeds are not separators") << u"x\nx\nx\nx\nx"_s << u"x\nx\nx\nx\nx"_s << QString();
        QTest::addRow("words differing in case") << u"Ok ok OK oK"_s << u"Ok ok OK oK"_s << QString();
        // The words before the loop are "Total:\n" alone, so the trim has to remove a line feed
        // and not just spaces.
        QTest::addRow("kept part is trimmed") << u"Total:\n z z z z"_s << u"Total:"_s
                                              << u"DEBUG[Vision] repetition loop detected — phrase(1w)=\"z\" repeated 4x at word 1/5"_s;
        // If the log line were built with chained arg() calls, a phrase holding "%1" could be
        // taken for a placeholder by a later call.
        QTest::addRow("phrase with a percent sign")
            << u"%1 %1 %1 %1"_s << QString() << u"DEBUG[Vision] repetition loop detected — phrase(1w)=\"%1\" repeated 4x at word 0/4"_s;
    }

    void truncate()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QFETCH(QString, line);

        // Capturing ends before the comparisons, so that a failure report is not swallowed.
        StdoutCapture capture;
        const QString result = MacVisionEngine::truncateRepetitionLoop(text, 1, 8, 4);
        const QStringList printed = capture.finishLines();

        QCOMPARE(result, expected);
        // An empty column means that nothing may be printed, which differs from printing one empty
        // line.
        QCOMPARE(printed, line.isEmpty() ? QStringList() : QStringList{line});
    }

    // The engine's truncation line measures characters as the user sees them.
    void truncationLengths()
    {
        const QString trimmed = u"The total was 5 5 5 5 dollars"_s;
        const QString result = MacVisionEngine::truncateRepetitionLoop(trimmed, 1, 8, 4);
        // size() counts UTF-16 units, which for this ASCII text equals the visible characters. The
        // kept part is 13 and not 14 because the space before the first "5" is trimmed.
        QCOMPARE(trimmed.size(), 29);
        QCOMPARE(result.size(), 13);
    }
};

QTEST_GUILESS_MAIN(RepetitionLoopTest)
#include "tst_repetitionloop.moc"
