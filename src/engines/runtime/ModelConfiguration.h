#pragma once

#include <QString>

// What a container remembers of where its model came from (the folder may be gone by now).
struct ModelConfiguration {
    QString name;
    QString directory;
};
