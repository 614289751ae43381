#pragma once

#include <QString>

// What a container remembers of where its model came from (the folder may be gone by now).
struct ModelConfiguration {
    QString name;
    QString directory;
    // Where the model runs: "CPU", or the GPU's name and description.
    QString device;
};
