#include "sim/board.h"

#include "sim/diag.h"

namespace routersim {

// Built on the first call and constant from then on, so the pointers FindBoard hands out stay
// valid.
const std::vector<Board>& Boards()
{
    // Where a row has mtdparts, its sizes add up to the flash and its u-boot part equals
    // bootLoaderKib. First row: 256k + 64k + 16000k + 64k = 16384k, and bootm starts after the
    // first two, at 0x9f000000 + 0x50000.
    static const std::vector<Board> boards = {
        {"ar7240-16m", "ar7240> ", "AP99 (AR7240) U-boot", "ag7240_enet_initialize...", 0x9f000000, 16, 64, 256,
         "console=ttyS0,115200 root=31:02 rootfstype=squashfs init=/sbin/init "
         "mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),16000k(firmware),64k(art)",
         "bootm 0x9f050000"},
        {"ar7241-8m", "AR7241# ", "AP99 (AR7241) U-boot", "ag7240_enet_initialize...", 0x9f000000, 8, 32, 128,
         "console=ttyS0,115200 root=31:02 rootfstype=jffs2 init=/sbin/init "
         "mtdparts=ar7240-nor0:128k(u-boot),6720k(rootfs),1280k(Kernel),64k(ART)",
         "bootm 0x9f020000"},
        {"ar7240-outdoor-8m", "ar7240> ", "AP99 (AR7240) U-boot", "ag7240_enet_initialize...", 0x9f000000, 8, 32, 256,
         "console=ttyS0,115200 "
         "mtdparts=ar7240-nor0:256k(u-boot),64k(u-boot-env),1024k(kernel),6528k(rootfs),256k(cfg),64k(EEPROM)",
         "bootm 0x9f050000"},
        {"ar9331-4m", "hornet> ", "AP121 (AR9331) U-boot", "ag7240_enet_initialize...", 0x9f000000, 4, 32, 128,
         "console=ttyS0,115200 mtdparts=ar7240-nor0:128k(u-boot),1024k(kernel),2816k(rootfs),64k(config),64k(art)",
         "bootm 0x9f020000"},
        {"ar9132-8m", "ar7100> ", "AP81 (AR9132) U-boot", "ag7100_enet_initialize...", 0xbf000000, 8, 32, 128,
         "console=ttyS0,115200 root=31:02 rootfstype=squashfs init=/sbin/init", "bootm 0xbf020000"},
    };
    return boards;
}

// The name has to match exactly, case included; an unknown one gives null.
const Board* FindBoard(const std::string& name)
{
    for (const Board& board : Boards())
        if (board.name == name)
            return &board;
    return nullptr;
}

std::string BoardNames()
{
    std::string names;
    for (const Board& board : Boards())
        names += (names.empty() ? "" : ", ") + board.name;
    return names;
}

// U-Boot 1.1.4 on MIPS: its code, data and bss on a 16 KiB boundary, then malloc(), the
// board info, the global data, the boot parameters and the stack below one another.
ReservedRam::ReservedRam(std::uint32_t dramMib)
    : top(0x80000000u + (dramMib << 20)), monitor(top - 0x38000), malloc(monitor - 0x30000),
      boardInfo(malloc - 44), globalData(boardInfo - 36), bootParams(globalData - 0x20000),
      stackPointer(((bootParams - 16) & ~0xFu) - 8)
{
}

// print_size() of 1.1.x prints the number in two columns: "Flash: 16 MB", "Flash:  8 MB".
std::string MemoryBanner(const Board& board, bool newer)
{
    if (newer) // print_size() of 2023: binary units, no column; the reserved RAM is not shown
        return Format("DRAM:  %u MiB\n", board.dramMib) + Format("Flash: %u MiB\n", board.flashMib);
    const ReservedRam ram(board.dramMib);
    const std::uint32_t sectors = board.flashMib * 16;
    return Format("DRAM:  %2u MB\n", board.dramMib) +
           Format("Top of RAM usable for U-Boot at: %08x\n", ram.top) +
           Format("Reserving 214k for U-Boot at: %08x\n", ram.monitor) +
           Format("Reserving 192k for malloc() at: %08x\n", ram.malloc) +
           Format("Reserving 44 Bytes for Board Info at: %08x\n", ram.boardInfo) +
           Format("Reserving 36 Bytes for Global Data at: %08x\n", ram.globalData) +
           Format("Reserving 128k for boot params() at: %08x\n", ram.bootParams) +
           Format("Stack Pointer at: %08x\n", ram.stackPointer) +
           Format("Now running in RAM - U-Boot at: %08x\n", ram.monitor) + "id read 0x100000ff\n" +
           Format("flash size %uMB, sector count = %u\n", board.flashMib, sectors) +
           Format("Flash: %2u MB\n", board.flashMib);
}

}  // namespace routersim
