#pragma once
// Which client operating-system ids of a file header are Windows systems.
// One table for the whole engine: the factory's naming and object choice,
// the restore objects' owner, mode and stub reading, and the tools.
//
// The ids below are Windows clients. This platform's own id (25) and every
// other id outside the table are read as Unix-like sources, so an archive
// written on this machine is never parsed as a Windows backup stream.

constexpr bool FsrIsWindowsClientOS(int id)
{
    switch (id) {
    case 2: case 3: case 21: case 24: case 27: case 34: case 35: case 39: case 46: case 48:
    case 62: case 63: case 64: case 65: case 66: case 67: case 93: case 94: case 200:
    case 208: case 209: case 210: case 211: case 212: case 213:
        return true;
    default:
        return false;
    }
}

// Permission bits of a file or directory from a Windows source, whose own
// permissions mean nothing here: 0700, or 0755 on a personal workstation
// (readable by its users, writable by its owner only). File type, set-id
// and sticky bits are kept.
constexpr unsigned int FsrWindowsSourceMode(unsigned int mode, bool workstation)
{
    return (mode & ~0777u) | (workstation ? 0755u : 0700u);
}
