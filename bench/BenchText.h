#pragma once

// What the text benchmarks share: the prompts' plain English and the text engine's sampling as
// llama.cpp's tools take it, so that ours and theirs read and draw alike.

#include <QString>
#include <QStringList>

// `sentences` sentences of ten words (about 12 tokens each) of plain English, different for every seed.
inline QString benchParagraph(int seed, int sentences)
{
    using namespace Qt::Literals::StringLiterals;
    static const QStringList words = {u"harbour"_s, u"light"_s,  u"keeper"_s, u"storm"_s,  u"ship"_s,   u"night"_s, u"rock"_s,
                                      u"signal"_s,  u"lamp"_s,   u"coast"_s,  u"wave"_s,   u"tower"_s,  u"fog"_s,   u"bell"_s,
                                      u"captain"_s, u"island"_s, u"rope"_s,   u"season"_s, u"winter"_s, u"oil"_s,   u"glass"_s};
    QString text;
    quint32 state = quint32(seed) * 2654435761u + 12345u;
    for (int sentence = 0; sentence < sentences; ++sentence) {
        QString line = u"The"_s;
        for (int w = 0; w < 10; ++w) {
            state = state * 1664525u + 1013904223u;
            line += u' ' + words.at(int((state >> 16) % quint32(words.size())));
        }
        text += line + u". "_s;
    }
    return text.trimmed();
}

// The text engine's sampler settings as flags of llama-completion.
inline QStringList textEngineSamplingFlags()
{
    using namespace Qt::Literals::StringLiterals;
    return {u"--temp"_s,
            u"0.7"_s,
            u"--top-k"_s,
            u"0"_s,
            u"--top-p"_s,
            u"1.0"_s,
            u"--min-p"_s,
            u"0"_s,
            u"--repeat-penalty"_s,
            u"1.3"_s,
            u"--repeat-last-n"_s,
            u"20"_s};
}
