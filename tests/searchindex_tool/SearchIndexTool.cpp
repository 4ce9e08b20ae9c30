// fsr_searchindex_tool: makes, changes and searches the Lucene++ indexes of
// the search-index tests, in a process of its own so that the test program
// does not load Lucene++.
//
//   fsr_searchindex_tool add DIR FROM COUNT [KEY=VALUE]...
//       adds documents FROM..FROM+COUNT-1 (the index is made when DIR holds
//       none) and commits, with the KEY=VALUE pairs as the commit's user data
//   fsr_searchindex_tool delete DIR ID
//       deletes document ID and commits
//   fsr_searchindex_tool search DIR FIELD QUERY [FIELD QUERY]...
//       for each query "FIELD:QUERY hits N", then one line per hit: its id
//       and score, best first
//   fsr_searchindex_tool state DIR
//       "documents N", "commit SEGMENTS", then "user KEY=VALUE" per pair
//
// Every document has the fields id (kept, not analysed), title, body (both
// analysed) and year (not analysed), made from its number alone, so that
// the same numbers always make the same documents.
#include <LuceneHeaders.h>
#include <IndexCommit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

using namespace Lucene;

namespace {

const char* const kWords[] = {"river", "stone", "lantern", "harbour", "meadow", "copper", "winter", "orchard",
                              "signal", "thunder", "violet", "compass", "garden", "ember", "falcon", "quartz"};
constexpr int kWordCount = sizeof kWords / sizeof kWords[0];

std::string word(long n) { return kWords[static_cast<size_t>(n % kWordCount)]; }

String wide(const std::string& s) { return StringUtils::toUnicode(s); }
std::string narrow(const String& s) { return StringUtils::toUTF8(s); }

DocumentPtr document(long id)
{
    DocumentPtr d = newLucene<Document>();
    d->add(newLucene<Field>(L"id", wide(std::to_string(id)), Field::STORE_YES, Field::INDEX_NOT_ANALYZED));
    d->add(newLucene<Field>(L"title", wide("The " + word(id) + " and the " + word(id / 3 + 5)), Field::STORE_YES,
                            Field::INDEX_ANALYZED));
    std::string body;
    for (long k = 0; k < 3 + id % 5; ++k)
        body += word(id * 7 + k * 3) + " ";
    d->add(newLucene<Field>(L"body", wide(body), Field::STORE_NO, Field::INDEX_ANALYZED));
    d->add(newLucene<Field>(L"year", wide(std::to_string(1990 + id % 30)), Field::STORE_YES,
                            Field::INDEX_NOT_ANALYZED));
    return d;
}

IndexWriterPtr writer(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    DirectoryPtr directory = FSDirectory::open(wide(dir));
    const bool create = !IndexReader::indexExists(directory);
    return newLucene<IndexWriter>(directory, newLucene<StandardAnalyzer>(LuceneVersion::LUCENE_30), create,
                                  IndexWriter::MaxFieldLengthUNLIMITED);
}

int add(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const long from = std::atol(argv[1]);
    const long count = std::atol(argv[2]);
    IndexWriterPtr w = writer(argv[0]);
    for (long id = from; id < from + count; ++id)
        w->addDocument(document(id));
    MapStringString user = MapStringString::newInstance();
    for (int i = 3; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq == nullptr)
            return 2;
        user.put(wide(std::string(argv[i], static_cast<size_t>(eq - argv[i]))), wide(eq + 1));
    }
    w->commit(user);
    w->close();
    return 0;
}

int remove(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    IndexWriterPtr w = writer(argv[0]);
    w->deleteDocuments(newLucene<Term>(L"id", wide(argv[1])));
    w->commit();
    w->close();
    return 0;
}

int search(int argc, char** argv)
{
    if (argc < 3 || argc % 2 == 0)
        return 2;
    IndexReaderPtr reader = IndexReader::open(FSDirectory::open(wide(argv[0])), true);
    SearcherPtr searcher = newLucene<IndexSearcher>(reader);
    for (int i = 1; i + 1 < argc; i += 2) {
        QueryParserPtr parser = newLucene<QueryParser>(LuceneVersion::LUCENE_30, wide(argv[i]),
                                                       newLucene<StandardAnalyzer>(LuceneVersion::LUCENE_30));
        TopDocsPtr top = searcher->search(parser->parse(wide(argv[i + 1])), 1000);
        std::printf("%s:%s hits %d\n", argv[i], argv[i + 1], top->totalHits);
        for (int32_t k = 0; k < top->scoreDocs.size(); ++k) {
            const ScoreDocPtr& hit = top->scoreDocs[k];
            std::printf("%s %.6f\n", narrow(searcher->doc(hit->doc)->get(L"id")).c_str(),
                        static_cast<double>(hit->score));
        }
    }
    reader->close();
    return 0;
}

int state(int argc, char** argv)
{
    if (argc != 1)
        return 2;
    IndexReaderPtr reader = IndexReader::open(FSDirectory::open(wide(argv[0])), true);
    std::printf("documents %d\n", reader->numDocs());
    std::printf("commit %s\n", narrow(reader->getIndexCommit()->getSegmentsFileName()).c_str());
    // By key: the index keeps no order of its own.
    MapStringString user = reader->getCommitUserData();
    std::map<std::string, std::string> sorted;
    if (user) {
        for (MapStringString::iterator it = user.begin(); it != user.end(); ++it)
            sorted[narrow(it->first)] = narrow(it->second);
    }
    for (const auto& [key, value] : sorted)
        std::printf("user %s=%s\n", key.c_str(), value.c_str());
    reader->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string command = argv[1];
    try {
        if (command == "add")
            return add(argc - 2, argv + 2);
        if (command == "delete")
            return remove(argc - 2, argv + 2);
        if (command == "search")
            return search(argc - 2, argv + 2);
        if (command == "state")
            return state(argc - 2, argv + 2);
    } catch (const LuceneException& e) {
        std::fprintf(stderr, "fsr_searchindex_tool: %s\n", narrow(e.getError()).c_str());
        return 1;
    }
    return 2;
}
