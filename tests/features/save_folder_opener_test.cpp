// The save-folder opener with real programs: one that takes the folder, ones that fail, and
// ones that do not exist. Prints how long each answer took (a missing opener is the case
// that used to keep the user waiting).
#include "features/transfer/data/save_folder_opener.h"
#include "support/await.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

using namespace tarvex;
using namespace tarvex::test;

TEST(SaveFolderOpenerTest, AnswersWhetherTheProgramShowedTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("受信 フォルダ"));
    const QString seen = dir.filePath(QStringLiteral("seen.txt"));
    // An opener that records its arguments, one per line.
    const QString recorder = dir.filePath(QStringLiteral("opener.sh"));
    writeFile(recorder, QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '%1'\n").arg(seen).toUtf8());
    QFile::setPermissions(recorder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    struct Case
    {
        const char *what;
        QString program;
        bool shown;
    };
    const Case cases[] = {
        {"opener that exits 0", recorder, true},
        {"opener that exits 1", QStringLiteral("false"), false},
        {"no such program on PATH", QStringLiteral("tarvex-no-such-opener"), false},
        {"no such file", dir.filePath(QStringLiteral("missing/xdg-open")), false},
        {"not executable", seen + QStringLiteral(".nothing"), false},
    };
    writeFile(seen + QStringLiteral(".nothing"), "not a program");
    for (const Case &c : cases) {
        QFile::remove(seen);
        SaveFolderOpener opener(c.program);
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(await(opener.open(folder)), c.shown) << c.what;
        std::printf("open with %s: answered in %lld ms\n", c.what, static_cast<long long>(clock.elapsed()));
        if (c.shown) {
            EXPECT_EQ(readFile(seen), (folder + QLatin1Char('\n')).toUtf8()) << "the folder is the only argument";
        }
    }
}
