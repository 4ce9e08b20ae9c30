#pragma once
// A core's index through Lucene++: what its latest commit holds (read at
// backup) and the restored commit made the current one (applied at restore).
// Only the search-index library (libZBSearchIndex.so) links Lucene++.
//
// `dir` names the index directory; the restore passes a /proc/self/fd path
// of a directory it opened itself, so that Lucene++ writes into that very
// directory and never through a link on the way to it; `named` is the
// core's index directory as the node file gives it, the name a failure
// reports.
#include "common/YbError.h"
#include "platform/apps/SolrIndexApi.h"
#include "platform/apps/searchindex/CoreMetadata.h"

#include <string>

// The latest commit of the index in `dir`.
CYbError FsrReadLuceneCommit(const std::string& dir, SolrCoreCommit& commit);

// Under the index's write lock: finds the commit `meta.commit` in `dir`,
// refuses it when its live documents are not `meta.documents`, and commits
// it anew (a segments file of a higher generation than any there) with
// `meta.userData`, so that the index opens at the backed-up commit with the
// backed-up user data. Commits of the index made later than the backup are
// then superseded; the index's next writer removes them.
CYbError FsrApplyLuceneCommit(const std::string& dir, const std::string& named, const FsrCoreMetadata& meta);
