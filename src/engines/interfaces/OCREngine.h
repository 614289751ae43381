#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

// Reads the text in an image. The relay reaches the vision engine through this, so its query
// handling can be exercised with a stand-in; ocr() throws like InferenceEngine::chat().
class OCREngine
{
public:
    virtual ~OCREngine() = default;

    virtual QCoro::Task<QString> ocr(QByteArray imageData, QString instruction, qint64 maxTokens, qint64 maxPixels) = 0;
};
