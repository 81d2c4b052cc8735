// SPDX-License-Identifier: Apache-2.0
// vandrel: the window. Volumes named on the command line are listed first, then the partitions
// of the machine's fixed disks.
#include "app/main_form.h"
#include "app/screenshots.h"
#include "image/source.h"
#include "ntfs/boot_sector.h"
#include "platform/version.h"
#include "platform/volume_list.h"

#include <QApplication>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <string>

using namespace vandrel;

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
            for (image::SystemVolumeOpener opener; const image::VolumeEntry& entry : image::withShadowCopies(
                     image::listVolumesIn(args[i].toStdString(), ntfs::holdsNtfs, opener), ntfs::holdsNtfs, opener))
                drives.push_back(entry.name);
    }
    for (const std::string& device : platform::listFixedBlockVolumes())
        drives.push_back(device);

    app::ScreenshotDialogs unattended;
    const bool pictures = !screenshots.isEmpty();
    app::TMainForm form(drives, pictures ? &unattended : nullptr, pictures ? &unattended : nullptr);
    form.show();
    if (pictures) {
        QTimer::singleShot(0, &form, [&] {
            takeScreenshots(form, screenshots, drives, unattended);
            QApplication::quit();
        });
    }
    return application.exec();
}
