// SPDX-License-Identifier: Apache-2.0
// vandrel: the window. Volumes named on the command line are listed first, then the partitions
// of the machine's fixed disks.
#include "app/main_form.h"
#include "ntfs/boot_sector.h"
#include "platform/version.h"
#include "platform/volume_list.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <string>

using namespace vandrel;

namespace {

// --screenshots DIR: scan the first volume, saving the window during and after the scan and the
// details dialog of the first listed file, then quit. For the README's pictures and for CI.
void takeScreenshots(app::TMainForm& form, const QString& dir) {
    QDir().mkpath(dir);
    bool inProgress = false;
    form.onProcessMessages = [&form, dir, &inProgress] {
        if (!inProgress && form.UIBusy()) {
            inProgress = true;
            form.grab().save(dir + "/scan-in-progress.png");
        }
    };
    form.RetrieveDirectoryTreeCB->setChecked(true);
    form.ScanBtnClick();
    form.onProcessMessages = nullptr;
    QApplication::processEvents();
    form.grab().save(dir + "/after-scan.png");
    form.execDetails = [dir](app::TFileDetailsForm& details) {
        details.show();
        QApplication::processEvents();
        details.grab().save(dir + "/details.png");
        details.hide();
        return int(QDialog::Rejected);
    };
    form.RecoverBtnClick();
    form.grab().save(dir + "/after-recovery.png");
}

} // namespace

int main(int argc, char** argv) {
    // Answered before the window system is asked for anything, so that it works without one.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--version") {
            std::printf("vandrel %s\n", platform::kVersion);
            return 0;
        }
    QApplication application(argc, argv);
    std::setlocale(LC_ALL, "");
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setApplicationName("Vandrel");

    QString screenshots;
    std::vector<std::string> drives;
    QStringList args = QApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--screenshots" && i + 1 < args.size())
            screenshots = args[++i];
        else
            for (const platform::VolumeEntry& entry : platform::listVolumesIn(args[i].toStdString(), ntfs::holdsNtfs))
                drives.push_back(entry.name);
    }
    for (const std::string& device : platform::listFixedBlockVolumes())
        drives.push_back(device);

    app::TMainForm form(drives);
    form.show();
    if (!screenshots.isEmpty()) {
        QTimer::singleShot(0, &form, [&form, screenshots] {
            takeScreenshots(form, screenshots);
            QApplication::quit();
        });
    }
    return application.exec();
}
