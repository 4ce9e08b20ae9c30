#pragma once
// The rule for symbolic links on the way to a path, as the path scope
// (platform/host/ZbPathScope.h, which says when it holds) walks it: a link
// is followed only where no other user could have made it or moved it
// there. Only the scope's own files include this.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ZbLinkRule {

// A walk opens directories only, never through a link at the name itself.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One walk that may meet links: the user it writes as (the thread's
// effective id, asked only when a link is met: ids are switched per
// thread), the links it followed and the link it refused.
struct LinkWalk {
    LinkWalk() = default;
    explicit LinkWalk(uid_t writer) : writer(writer), writerKnown(true) {}
    uid_t writerId()
    {
        if (!writerKnown) {
            writer = ::geteuid();
            writerKnown = true;
        }
        return writer;
    }
    uid_t writer = 0;
    bool writerKnown = false;
    int hops = 0;
    std::string refused;
};

// `name` in `dirfd` turned out not to be a directory: when it is a link
// that the rule allows, the directory its target names; otherwise -1 with
// ELOOP (and the link in w.refused) or with `notDir`.
int followLinkAt(int dirfd, const std::string& dirText, const std::string& name, int notDir, LinkWalk& w);

// The directory `comps` name, from "/" (or the working directory for a
// relative path), one name at a time under the rule for links; with
// `create`, missing levels are made with mode 0700.
int openFromTop(const std::vector<std::string>& comps, bool absolute, bool create, LinkWalk& w);

}  // namespace ZbLinkRule
