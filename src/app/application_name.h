#pragma once
#include <QCoreApplication>
#include <QFileInfo>
#include <QString>

namespace ostrel {

// The caption of message boxes that name no other: the executable's file name without its
// extension.
inline QString ApplicationName()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

} // namespace ostrel
