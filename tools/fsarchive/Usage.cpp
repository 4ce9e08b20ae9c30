/*
 * Holds the help text of the program as one table, which callers get by reference. A command is a
 * row of its name, its operands, a description, pairs of option and explanation, and the lines on
 * its exit status; a list that does not apply is left empty, as for help. The table is text only:
 * no option is parsed or given its default here, so a change to an option or a default elsewhere
 * needs the same change in its row.
 */
#include "tools/fsarchive/Usage.h"

// Square brackets mark what may be left out, and three dots what may be repeated. Adjacent string
// literals join with nothing between them, so a text split over two source lines must carry its
// own space: "(default: the " and "extent size; ..." read as one sentence only because the first
// ends in a blank. A comma put between the two halves would make them separate fields.
const fsrhelp::Program& FsArchiveProgram()
{
    // Built on the first call and kept until the program ends, so it does not depend on the order
    // in which other static objects are set up. Apart from 0 and 1, create and list use different
    // exit statuses: 2 and 3 belong to create, 4 and 5 to list. With --vtl, the id range counts N
    // itself: --id 10 with 3 streams takes archive files 10 to 12.
    static const fsrhelp::Program program{
        "fsarchive",
        "Backs directory trees up into the local archive store and lists what an archive file holds.",
        {
            {"create", "PATH...",
             "Backs the trees up as archive file N of the store: every item with its owner, mode, times,\n"
             "ACLs, holes, link target, device number and hard links.",
             {
                 {"[--store DIR]", "the archive store (default: [ArchiveStore] dSTOREDIR, else <base>/store)"},
                 {"--id N", "the archive file's id in the store"},
                 {"[--replace]", "replace archive file N when the store holds it (refused otherwise)"},
                 {"[--group G]", "the archive group id (default 1); the backup set of --single-instance-silo"},
                 {"[--name NAME]", "the archive's name in the catalogue (default afile-N; IBMVTL: virtual tape)"},
                 {"[--app-type T]", "the application type recorded in the catalogue (default 29, a Unix file system)"},
                 {"[--copy C]", "the copy id recorded in the catalogue (default 1)"},
                 {"[--chunk BYTES]", "bytes of file data per data buffer (default 1 MiB)"},
                 {"[--hard-links inode|index|job]", "how a file of several names is written (default inode)"},
                 {"[--group-hard-links]", "the same as --hard-links job"},
                 {"[--client-guid GUID]", "write every item below /GUID, as a reference-copy source keeps them"},
                 {"[--extent-size BYTES]", "write large files as a container and extents of BYTES each"},
                 {"[--extent-threshold BYTES]", "the size from which a file is written in extents (default: the "
                                                "extent size; needs --extent-size)"},
                 {"[--single-extent]", "a large file is one extent in the pre-header form (needs --extent-size)"},
                 {"[--vms-records]", "write the items as an OpenVMS client's, data framed as client-file records"},
                 {"[--index-path]", "give every item an index header with its path (an index-cache backup)"},
                 {"[--client-os N]", "the client operating-system id of every item (default 25, this platform)"},
                 {"[--windows-streams]", "write files as Windows backup streams (needs a Windows --client-os)"},
                 {"[--vtl STREAMS]", "write onto volumes of the local tape library, in STREAMS archive files "
                                     "N to N+STREAMS-1"},
                 {"[--vtl-volume-size BYTES]", "data bytes per tape volume (default 64 MiB)"},
                 {"[--tape-library DIR]", "the tape library (default: [MediaManager] sTapeLibraryDir)"},
                 {"[--index-file PATH]...", "keep the file with the archive in the store's backup index"},
                 {"[--app-number N]", "the application the index files answer for (default: every one)"},
                 {"[--snapshot]", "read the trees from read-only btrfs snapshots, kept for a revert restore"},
                 {"[--single-instance-silo]", "record the group as a backup set keeping a single-instance silo "
                                              "(root)"},
                 {"[--oracle-names]", "write every regular file as an Oracle item, its name encoded for the "
                                      "Oracle name decoder"},
                 {"[--search-index NODEFILE]", "back up the search-index node the file describes, in place of "
                                               "PATH..."},
                 {"[--oracle-db NAME]", "the database of those items (default FSRDB; needs --oracle-names)"},
             },
             {"exit status: 0 written whole; 1 bad usage, or the archive could not be written; 2 refused,",
              "the store unchanged (the id is taken, no path could be backed up, the catalogue cannot be read,",
              "a --snapshot path not on a btrfs subvolume of its own); 3 written, but some paths could not be",
              "backed up whole."}},
            {"list", "",
             "Prints an archive file's items, one line each, and checks every buffer.",
             {
                 {"[--store DIR]", "the archive store (default: [ArchiveStore] dSTOREDIR, else <base>/store)"},
                 {"--id N", "the archive file's id in the store"},
             },
             {"exit status: 0 sound; 1 bad usage, or the archive is missing or damaged; 4 a file of the extent",
              "form is not covered by its extents, or an item's client-file records are damaged; 5 an item's",
              "Windows backup streams are not sound."}},
            {"help", "[COMMAND]", "Describes the program, or one command and its options.", {}, {}},
        },
        "The settings file is $FSRESTORE_SETTINGS, else /etc/fsrestore/settings.ini.\n",
        1};
    // The reference stays valid after the return because the table is static, and each call gives
    // the same object.
    return program;
}
