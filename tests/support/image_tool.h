// A scripted stand-in for the operating system's image tool, put where the Windows folder's System32 is looked
// up. Like the real tool it writes WindowsImageBackup/<COMPUTERNAME> at the root of its -backupTarget, which it
// finds through Wine's device folder ($WINEPREFIX/dosdevices) as the client does. It appends each command line
// to `log`; `extra` runs after the image is written ($root is the target folder, $dir the image folder) and
// may end the tool with an exit code of its own.
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace halvane::testing {

inline void write_image_tool(const std::filesystem::path& system_root, const std::filesystem::path& log,
                             const std::string& extra = {}, bool write_image = true) {
    std::string script = "#!/bin/sh\necho \"$@\" >> '" + log.string() +
                         "'\n"
                         "target=''\n"
                         "for a in \"$@\"; do case \"$a\" in -backupTarget:*) target=\"${a#-backupTarget:}\";; "
                         "esac; done\n"
                         "case \"$target\" in\n"
                         "  ?:) root=\"$WINEPREFIX/dosdevices/$(printf %s \"$target\" | tr A-Z a-z)\";;\n"
                         "  *) root=\"$WINEPREFIX/dosdevices/unc/$(printf %s \"$target\" | tr '\\\\' / | sed "
                         "'s|^//||')\";;\n"
                         "esac\n"
                         "dir=\"$root/WindowsImageBackup/$COMPUTERNAME\"\n"
                         "mkdir -p \"$dir/Catalog\" \"$dir/Backup 2026-12-21 010203\"\n";
    if (write_image)
        script +=
            "printf 'global catalog' > \"$dir/Catalog/GlobalCatalog\"\n"
            "printf 'media' > \"$dir/MediaId\"\n"
            "yes 'image block' | head -c 9000000 > \"$dir/Backup 2026-12-21 010203/disk.vhdx\"\n";
    script += extra + "exit 0\n";
    const auto path = system_root / "System32" / "wbadmin.exe";
    put_file(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace halvane::testing
