/*
 * Exercises tick-based time stamps and intervals, error objects and exceptions, bounded string
 * copying, string helpers, an array owner and a string class that tells null from empty. Tables of
 * input and expected output drive many of the tests, often with a scoped trace to name the failing
 * row. The tests share no state except a counter of destroyed objects, which both tests using it
 * set to zero first. Copy behaviour differs between the types: copied errors go on sharing their
 * locations, while copied strings are independent.
 */
#include "common/TimeTypes.h"
#include "common/YbError.h"
#include "common/YbString.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <regex>
#include <string>
#include <thread>

// ---------------------------------------------------------------------------
// Time types

TEST(UtilTimeTest, FromUnixTimeKeepsZeroUnsetAndShiftsTheRest)
{
    // Ticks are seconds * 10000000 + 116444736000000000, the distance from 1601 to 1970 in units
    // of 100 ns. So 1 gives 116444736010000000 and -1 gives 116444735990000000. Zero seconds is
    // the exception: it stays 0 and means unset, so the start of 1970 cannot be produced this way.
    struct Case {
        long long seconds;
        long long ticks;
    } cases[] = {
        {0, 0},
        {1, 116444736010000000LL},
        {-1, 116444735990000000LL},
        {1700000000, 1700000000LL * 10000000LL + 116444736000000000LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(CTimeStamp::FromUnixTime(c.seconds).Ticks(), c.ticks);
    }
    EXPECT_TRUE(CTimeStamp::FromUnixTime(0).IsClear());
    EXPECT_TRUE(CTimeStamp().IsClear());
}

TEST(UtilTimeTest, IntervalMillisecondsRoundTowardZero)
{
    // One millisecond is 10000 ticks and the remainder is dropped toward zero: -19999 gives -1,
    // not -2, and 25000 gives 2.
    struct Case {
        long long ticks;
        long long ms;
    } cases[] = {
        {-9999, 0}, {-10000, -1}, {-19999, -1}, {9999, 0}, {10000, 1}, {25000, 2}, {0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(CTimeInterval(c.ticks).AsMilliseconds(), c.ms);
    }
}

TEST(UtilTimeTest, IntervalConversions)
{
    EXPECT_EQ(CTimeInterval::FromSeconds(3).Ticks(), 30000000LL);
    EXPECT_EQ(CTimeInterval::FromSeconds(-2).Ticks(), -20000000LL);
    EXPECT_DOUBLE_EQ(CTimeInterval(15000000).AsSeconds(), 1.5);
    EXPECT_DOUBLE_EQ(CTimeInterval(-5000000).AsSeconds(), -0.5);
    EXPECT_TRUE(CTimeInterval(0).IsClear());
    EXPECT_FALSE(CTimeInterval(1).IsClear());
}

TEST(UtilTimeTest, StampArithmeticAndOrder)
{
    const CTimeStamp start = CTimeStamp::FromUnixTime(1000);
    const CTimeInterval step = CTimeInterval::FromSeconds(5);
    const CTimeStamp later = start + step;
    EXPECT_EQ(start.AsUnixTime(), 1000);   // operand unchanged
    EXPECT_EQ(step.Ticks(), 50000000LL);
    EXPECT_EQ(later.AsUnixTime(), 1005);
    EXPECT_EQ((later - start).Ticks(), step.Ticks());
    EXPECT_EQ((later - step), start);
    EXPECT_TRUE(later > start);
    EXPECT_FALSE(start > later);
    EXPECT_FALSE(start > start);
    EXPECT_TRUE(start < later);
    EXPECT_TRUE(later >= start);
    EXPECT_TRUE(start >= start);
    // Signed comparison: a stamp before 1601 orders before the unset stamp.
    EXPECT_TRUE(CTimeStamp() > CTimeStamp(-1));
}

TEST(UtilTimeTest, UnixTimeConversionKeepsSentinelsAndTruncates)
{
    // Ticks of 0 and the largest signed 64-bit value pass through unconverted. The rest lose the
    // 1601 offset and are divided toward zero: 19999999 ticks past 1970 are 1.9999999 s and give
    // 1, and 15000000 before it are -1.5 s and give -1. A result of 0 therefore stands for an
    // unset stamp as well as for the start of 1970.
    struct Case {
        long long ticks;
        long long unix;
    } cases[] = {
        {0, 0},
        {0x7fffffffffffffffLL, 0x7fffffffffffffffLL},
        {116444736000000000LL, 0},
        {116444736000000000LL + 19999999LL, 1},
        {116444736000000000LL - 15000000LL, -1},
        {116444736010000000LL, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(CTimeStamp(c.ticks).AsUnixTime(), c.unix);
        EXPECT_EQ(CTimeStamp(c.ticks).ToUnixTime(), c.unix);
    }
    EXPECT_TRUE(CTimeStamp(0x7fffffffffffffffLL).IsFilled());
    EXPECT_EQ(CTimeStamp::FromUnixTime(1234567890).AsUnixTime(), 1234567890);
}

TEST(UtilTimeTest, NowFollowsTheSystemClock)
{
    const long long before = static_cast<long long>(time(nullptr));
    // The stamp is bracketed by two clock readings, so the check holds even if the second changes
    // between the calls.
    const CTimeStamp now = CTimeStamp::Now();
    const long long after = static_cast<long long>(time(nullptr));
    EXPECT_GE(now.AsUnixTime(), before);
    EXPECT_LE(now.AsUnixTime(), after);
}

TEST(UtilTimeTest, LocalDateTimeText)
{
    EXPECT_EQ(CTimeStamp().AsLocalDateTimeString(), "");
    const std::string text = CTimeStamp::FromUnixTime(1700000000).AsLocalDateTimeString();
    // 1700000000 is 2023-11-14 22:13:20 UTC, which is already the 15th in zones far enough to the
    // east, so both days are accepted.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(2023-11-1[45] \d\d:\d\d:\d\d)"))) << text;
    // One hour later differs in the hour field whatever the local zone.
    EXPECT_NE(CTimeStamp::FromUnixTime(1700003600).AsLocalDateTimeString(), text);
}

// ---------------------------------------------------------------------------
// CYbError

TEST(UtilErrorTest, DefaultIsSuccess)
{
    const CYbError ok;
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(ok.GetCode(), 0);
    EXPECT_FALSE(CYbError::Success().IsError());
    EXPECT_EQ(ok.AsString(), "Success");
    EXPECT_EQ(ok.GetText(), "");
    EXPECT_TRUE(ok.GetLocations().empty());
    // Success matches no errno, not even 0: the kind has to fit as well as the value.
    EXPECT_FALSE(FXErrorUtil::IsErrNo(ok, 0));
}

TEST(UtilErrorTest, MakersGiveNegativeCodesKindsAndValues)
{
    const FXCodeLocation loc("unit.cpp", "void f()", 7);
    // Codes of errors are negative. A positive value is negated, 14 to -14; a negative one is
    // kept, as -5 is; and 0 becomes -1, because code 0 would read as success. The original value
    // remains available through GetValue in each case.
    struct Case {
        CYbError error;
        FXErrorKind kind;
        int32_t value;
        int32_t code;
    } cases[] = {
        {FXErrorUtil::ErrorWin32(loc, 14, "alloc"), FXErrorKind::Win32, 14, -14},
        {FXErrorUtil::ErrorErrNo(loc, ENOENT, "open"), FXErrorKind::ErrNo, ENOENT, -ENOENT},
        {FXErrorUtil::ErrorInt(loc, 1, "mount"), FXErrorKind::Int, 1, -1},
        {FXErrorUtil::ErrorInt(loc, 0, "zero"), FXErrorKind::Int, 0, -1},
        {FXErrorUtil::ErrorInt(loc, -5, "neg"), FXErrorKind::Int, -5, -5},
        {FXErrorUtil::ErrorEventMessage(loc, 0x28000014), FXErrorKind::EventMessage, 0x28000014, -0x28000014},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.AsString());
        EXPECT_TRUE(c.error.IsError());
        EXPECT_EQ(c.error.GetCode(), c.code);
        EXPECT_EQ(c.error.GetKind(), c.kind);
        EXPECT_EQ(FXErrorUtil::GetValue(c.error), c.value);
        ASSERT_EQ(c.error.GetLocations().size(), 1u);
        EXPECT_EQ(c.error.GetLocations()[0].Line(), 7);
        EXPECT_EQ(FXErrorUtil::IsWin32(c.error, c.value), c.kind == FXErrorKind::Win32);
        EXPECT_EQ(FXErrorUtil::IsErrNo(c.error, c.value), c.kind == FXErrorKind::ErrNo);
        EXPECT_EQ(FXErrorUtil::IsTypeEventMessage(c.error), c.kind == FXErrorKind::EventMessage);
    }
    EXPECT_FALSE(FXErrorUtil::IsErrNo(cases[1].error, EACCES));
}

TEST(UtilErrorTest, TextIsFormattedIncludingLongTexts)
{
    const std::string longName(600, 'n');
    const CYbError shortErr = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 2, "An entry does not exists for container file=%s", "c1");
    EXPECT_EQ(shortErr.GetText(), "An entry does not exists for container file=c1");
    const CYbError longErr = FXErrorUtil::ErrorWin32(FX_CODE_LOCATION, 0x65b, "[%s] %d", longName.c_str(), 42);
    EXPECT_EQ(longErr.GetText(), "[" + longName + "] 42");
}

TEST(UtilErrorTest, CopiesShareThePushedLocations)
{
    // Copying or assigning an error does not give it a separate location list. One location from
    // the maker, one pushed on copy and one on assigned make 3, seen through all three objects, so
    // adding a location to a copy also changes the original.
    CYbError original = FXErrorUtil::ErrorErrNo(FXCodeLocation("a/b/first.cpp", "int first()", 10), 5, "io");
    CYbError copy(original);
    CYbError assigned;
    assigned = copy;

    CYbError& pushed = copy.Push(FXCodeLocation("second.cpp", "int second()", 20));
    EXPECT_EQ(&pushed, &copy);
    assigned.Push(FXCodeLocation("third.cpp", "int third()", 30));

    for (const CYbError* e : {&original, &copy, &assigned}) {
        ASSERT_EQ(e->GetLocations().size(), 3u);
        EXPECT_EQ(e->GetLocations()[1].Line(), 20);
        EXPECT_STREQ(e->GetLocations()[2].File(), "third.cpp");
        EXPECT_EQ(e->GetCode(), -5);
    }
}

TEST(UtilErrorTest, AsStringShowsKindValueTextAndLocations)
{
    CYbError e = FXErrorUtil::ErrorErrNo(FXCodeLocation("/src/dir/ContainerTable.cpp", "CYbError Find()", 111), ENOENT,
                                         "no entry for %s", "x.dat");
    e.Push(FXCodeLocation("Caller.cpp", "void Outer()", 222));

    const std::string oneLine = e.AsString(eErrorOutputOneLine);
    EXPECT_EQ(oneLine.find('\n'), std::string::npos) << oneLine;
    // The list type is spelled out because strerror returns char* while the literals are const
    // char*, and a bare braced list of both cannot be deduced. The system text is asked for at run
    // time since its wording depends on the C library.
    for (const char* part : std::initializer_list<const char*>{"ErrNo", "2", strerror(ENOENT), "no entry for x.dat", "ContainerTable.cpp:111",
                             "CYbError Find()", "Caller.cpp:222", "void Outer()"})
        EXPECT_NE(oneLine.find(part), std::string::npos) << part << " in " << oneLine;
    EXPECT_EQ(oneLine.find("/src/dir"), std::string::npos) << oneLine;
    // The innermost location comes first.
    EXPECT_LT(oneLine.find(":111"), oneLine.find(":222"));

    const std::string full = e.AsString();
    EXPECT_NE(full.find("no entry for x.dat"), std::string::npos);
    EXPECT_NE(full.find("\n"), std::string::npos);
    EXPECT_NE(full.find("Caller.cpp:222"), std::string::npos);

    const std::string bare = e.AsString(eErrorOutputNoLocation);
    EXPECT_NE(bare.find("no entry for x.dat"), std::string::npos);
    EXPECT_EQ(bare.find("Caller.cpp"), std::string::npos);

    const std::string event = FXErrorUtil::ErrorEventMessage(FX_CODE_LOCATION, 0x28000014).AsString(eErrorOutputOneLine);
    EXPECT_NE(event.find("0x28000014"), std::string::npos) << event;
}

TEST(UtilErrorTest, CodeLocationMacroRecordsThisPlace)
{
    // The macro has to stay on the line right after this one. Anything put between them, even a
    // comment, makes the recorded line differ from __LINE__ + 1.
    const int line = __LINE__ + 1;
    const FXCodeLocation loc = FX_CODE_LOCATION;
    EXPECT_EQ(loc.Line(), line);
    EXPECT_NE(strstr(loc.File(), "test_utility_types.cpp"), nullptr);
    EXPECT_NE(strstr(loc.Function(), "CodeLocationMacroRecordsThisPlace"), nullptr);
}

TEST(UtilErrorTest, PushOntoSuccessKeepsItSuccessful)
{
    CYbError ok;
    // A location is recorded on a success too, so a list with entries does not mean there is an
    // error; IsError decides that.
    ok.Push(FX_CODE_LOCATION);
    EXPECT_FALSE(ok.IsError());
    EXPECT_EQ(ok.GetLocations().size(), 1u);
}

TEST(UtilErrorTest, ExceptionTypes)
{
    try {
        throw ClExceptError(0x1700003e);
    } catch (const ClExceptError& e) {
        EXPECT_EQ(e.getErrCode(), 0x1700003e);
        EXPECT_EQ(e.getErrSubcode(), 0);
    }
    const ClExceptError withSub(0x17000046, 3);
    EXPECT_EQ(withSub.getErrCode(), 0x17000046);
    EXPECT_EQ(withSub.getErrSubcode(), 3);

    try {
        // The exception is caught through its base std::runtime_error. There what() gives the
        // message alone; the class name and the code are reached only after the cast.
        throw ZbException("FqnRestore", "Failed to create HVR(KJHSMLowLevelCtx).", "qnRestoreLib", -1);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to create HVR(KJHSMLowLevelCtx).");
        const ZbException* zb = dynamic_cast<const ZbException*>(&e);
        ASSERT_NE(zb, nullptr);
        EXPECT_EQ(zb->className(), "FqnRestore");
        EXPECT_EQ(zb->code(), -1);
    }
}

// ---------------------------------------------------------------------------
// StringCbCopyA

TEST(UtilStringCbCopyTest, ResultCodesAndContents)
{
    // The size is in bytes and includes the terminator, so "abc" needs 4. With 3 the copy is cut
    // to "ab" and still terminated, but the result reports the shortage. Sizes of 0 and 0x80000000
    // are rejected and leave dest as it was.
    struct Case {
        size_t size;
        const char* src;
        FXHRESULT result;
        const char* expected; // null: destination untouched
    } cases[] = {
        {1, "abc", STRSAFE_E_INSUFFICIENT_BUFFER, ""},
        {3, "abc", STRSAFE_E_INSUFFICIENT_BUFFER, "ab"},
        {4, "abc", FX_S_OK, "abc"},
        {8, "abc", FX_S_OK, "abc"},
        {1, "", FX_S_OK, ""},
        {0, "abc", STRSAFE_E_INVALID_PARAMETER, nullptr},
        {0x80000000u, "abc", STRSAFE_E_INVALID_PARAMETER, nullptr},
    };
    EXPECT_EQ(static_cast<uint32_t>(STRSAFE_E_INVALID_PARAMETER), 0x80070057u);
    EXPECT_EQ(static_cast<uint32_t>(STRSAFE_E_INSUFFICIENT_BUFFER), 0x8007007Au);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " src " << c.src);
        char dest[16];
        memset(dest, 'X', sizeof(dest));
        EXPECT_EQ(StringCbCopyA(dest, c.size, c.src), c.result);
        // An untouched dest holds 'X' throughout and no terminator, so it must not reach the
        // string comparison below.
        if (c.expected == nullptr) {
            EXPECT_EQ(dest[0], 'X');
            continue;
        }
        EXPECT_STREQ(dest, c.expected);
        // Nothing is written past the terminator.
        const size_t end = strlen(c.expected) + 1;
        for (size_t i = end; i < sizeof(dest); ++i)
            EXPECT_EQ(dest[i], 'X') << i;
    }
}

// ---------------------------------------------------------------------------
// FXString and the free helpers

TEST(UtilFXStringTest, PrefixAndSuffixComparisons)
{
    EXPECT_EQ(FXString::Compare("abc", "abc"), 0);
    EXPECT_LT(FXString::Compare("abc", "abd"), 0);
    EXPECT_GT(FXString::Compare("b", "a"), 0);

    // CompareLeft asks whether a starts with b, and MatchRightNoCase whether a ends with b. An
    // empty b fits, even when a is empty too. An a shorter than b does not: "/dat" is no match for
    // "/data", nor "txt" for "a.txt".
    struct Case {
        const char* a;
        const char* b;
        bool leftEqual;       // CompareLeft(a, b) == 0
        bool leftNoCaseEqual; // CompareLeftNoCase(a, b) == 0
        bool rightNoCase;     // MatchRightNoCase(a, b)
    } cases[] = {
        {"/data/file", "/data", true, true, false},
        {"/DATA/file", "/data", false, true, false},
        {"/dat", "/data", false, false, false},
        {"report.TXT", ".txt", false, false, true},
        {"report.txt", ".TXT", false, false, true},
        {"report.txt", ".doc", false, false, false},
        {"txt", "a.txt", false, false, false},
        {"anything", "", true, true, true},
        {"", "", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
        EXPECT_EQ(FXString::CompareLeft(c.a, c.b) == 0, c.leftEqual);
        EXPECT_EQ(FXString::CompareLeftNoCase(c.a, c.b) == 0, c.leftNoCaseEqual);
        EXPECT_EQ(FXString::MatchRightNoCase(c.a, c.b), c.rightNoCase);
    }
    EXPECT_LT(FXString::CompareLeft("abc", "abd"), 0);
    EXPECT_GT(FXString::CompareLeft("abe", "abd"), 0);
}

TEST(UtilFXStringTest, CompareLeftWithCountComparesWithAllOfB)
{
    // The count limits how much of a is used, but all of b has to be matched. With 2, "/u" is set
    // against "/usr" and differs; 10 goes beyond the end of b and gives the same answer as 4.
    EXPECT_EQ(FXString::CompareLeft("/usrlocal", "/usr", 4), 0);
    EXPECT_EQ(FXString::CompareLeft("/usrlocal", "/usr", 10), 0);
    EXPECT_NE(FXString::CompareLeft("/usrlocal", "/usr", 2), 0);
    EXPECT_NE(FXString::CompareLeft("/us", "/usr", 4), 0);
}

TEST(UtilFXStringTest, Trimming)
{
    // The second value is a set of characters, not a sequence: any mix of them is removed from
    // both ends. The same characters inside the text stay, and so does a newline at the ends when
    // the set lacks it.
    struct Case {
        const char* in;
        const char* chars;
        const char* out;
    } cases[] = {
        {"  \tvalue \t ", " \t", "value"},
        {"value", " \t", "value"},
        {" \t \t", " \t", ""},
        {"", " \t", ""},
        {"  in side  ", " ", "in side"},
        {"xxabcxx", "x", "abc"},
        {"\nline\n", " \t", "\nline\n"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        EXPECT_EQ(FXString::Trim(s, c.chars), c.out);
        EXPECT_EQ(s, c.out);
    }
    std::string ws = "\t key = v \t";
    FXString::TrimWhiteSpace(ws);
    EXPECT_EQ(ws, "key = v");
}

TEST(UtilFXStringTest, FreeHelpers)
{
    const std::string joined = std::string("/base") + "/leaf";
    EXPECT_EQ(joined, "/base/leaf");
    char mutableText[] = "x";
    EXPECT_EQ(std::string("a") + mutableText, "ax");

    EXPECT_EQ(_strnicmp("ABCdef", "abcXYZ", 3), 0);
    EXPECT_NE(_strnicmp("ABCdef", "abcXYZ", 4), 0);

    const uint32_t mine = GetCurrentThreadId();
    // The other thread writes this and it is read only after the join, so the two threads do not
    // race.
    uint32_t other = 0;
    std::thread t([&] { other = GetCurrentThreadId(); });
    t.join();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, mine);
}

// ---------------------------------------------------------------------------
// CAutoMemory and CYbString

namespace {
// Counts destructor calls to show how many array elements were deleted. The count outlives a
// single test, so it has to be set to 0 before each use.
struct Counted {
    static int destroyed;
    ~Counted() { ++destroyed; }
};
int Counted::destroyed = 0;
} // namespace

TEST(UtilAutoMemoryTest, ReleaseTwiceDeletesOnce)
{
    Counted::destroyed = 0;
    {
        // Three elements mean that one Release adds 3 to the count. Release also drops the pointer
        // and both sizes, so a second Release and the destructor have nothing left to delete.
        CAutoMemory<Counted> mem(3);
        EXPECT_NE(mem.Ptr_const(), nullptr);
        EXPECT_EQ(mem.AllocatedSize(), 3u);
        mem.Release();
        EXPECT_EQ(Counted::destroyed, 3);
        EXPECT_EQ(mem.Ptr_const(), nullptr);
        EXPECT_EQ(mem.Size(), 0u);
        EXPECT_EQ(mem.AllocatedSize(), 0u);
        mem.Release();
        EXPECT_EQ(Counted::destroyed, 3);
    }
    EXPECT_EQ(Counted::destroyed, 3); // the destructor found nothing left
}

TEST(UtilAutoMemoryTest, OwnershipDecidesWhoDeletes)
{
    Counted::destroyed = 0;
    // One array is attached twice in turn. The view attached with false leaves it alive, so the
    // count stays 0; the owner attached with true has to delete it. Moving hands that duty on and
    // leaves owner null, so the count ends at 2 and not 4.
    Counted* borrowed = new Counted[2];
    {
        CAutoMemory<Counted> view;
        view.Attach(borrowed, 2, false);
        EXPECT_EQ(view.Ptr_const(), borrowed);
    }
    EXPECT_EQ(Counted::destroyed, 0);
    {
        CAutoMemory<Counted> owner;
        owner.Attach(borrowed, 2, true);
        CAutoMemory<Counted> moved(std::move(owner));
        EXPECT_EQ(owner.Ptr_const(), nullptr);
        EXPECT_EQ(moved.Ptr_const(), borrowed);
    }
    EXPECT_EQ(Counted::destroyed, 2);

    CAutoMemory<char> mem(4);
    // After Detach the caller has to free the memory, and since it is an array, delete[] is the
    // matching form.
    char* detached = mem.Detach();
    EXPECT_EQ(mem.Ptr_const(), nullptr);
    delete[] detached;
}

TEST(UtilYbStringTest, EmptyStringsNeverGiveNull)
{
    const CYbString none;
    const CYbString fromNull(static_cast<const char*>(nullptr));
    const CYbString fromEmpty("");
    for (const CYbString* s : {&none, &fromNull, &fromEmpty}) {
        ASSERT_NE(s->c_str(), nullptr);
        EXPECT_STREQ(s->c_str(), "");
        EXPECT_STREQ(static_cast<const char*>(*s), "");
        EXPECT_EQ(s->Length(), 0u);
    }
    // c_str() hides the difference between a string that was given no text and one given an empty
    // text. Ptr_const() shows it: null for the first, a real buffer for the second.
    EXPECT_EQ(none.Ptr_const(), nullptr);
    EXPECT_NE(fromEmpty.Ptr_const(), nullptr);
}

TEST(UtilYbStringTest, SafeStrcmpAndOrdering)
{
    // Null sorts before the other strings, "" included, and two nulls are equal. The operator<
    // checks below follow the same order for a default string and an empty one.
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1}, {nullptr, "a", -1},
        {"a", "a", 0},         {"a", "b", -1},    {"b", "a", 1},
    };
    for (const Case& c : cases) {
        const int r = CYbString::Safe_strcmp(c.a, c.b);
        // A comparison like strcmp promises only the sign, so r is reduced to -1, 0 or 1: r = -7
        // gives 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " vs " << (c.b ? c.b : "null");
    }
    EXPECT_TRUE(CYbString() < CYbString(""));
    EXPECT_FALSE(CYbString("") < CYbString());
    EXPECT_FALSE(CYbString() < CYbString());
    EXPECT_TRUE(CYbString("abc") < CYbString("abd"));
    EXPECT_FALSE(CYbString("abd") < CYbString("abc"));
    EXPECT_TRUE(CYbString("abc") == "abc");
    EXPECT_FALSE(CYbString("abc") == CYbString("ab"));
}

TEST(UtilYbStringTest, Concatenation)
{
    CYbString s("ab");
    s += "cd";
    s += static_cast<const char*>(nullptr);
    EXPECT_STREQ(s.c_str(), "abcd");
    EXPECT_EQ(s.Length(), 4u);

    const CYbString plus = s + "ef";
    EXPECT_STREQ(plus.c_str(), "abcdef");
    EXPECT_STREQ(s.c_str(), "abcd"); // operand unchanged
    const CYbString plusNull = s + static_cast<const char*>(nullptr);
    EXPECT_STREQ(plusNull.c_str(), "abcd");
    const CYbString both = CYbString("x") + CYbString("yz");
    EXPECT_STREQ(both.c_str(), "xyz");
    EXPECT_EQ(both.Length(), 3u);

    CYbString partial("pre");
    partial.Append("fixed-and-more", 5);
    EXPECT_STREQ(partial.c_str(), "prefixed");
    EXPECT_EQ(CYbString("abcdef", 3).Length(), 3u);
    EXPECT_STREQ(CYbString("abcdef", 3).c_str(), "abc");
}

TEST(UtilYbStringTest, GrowthSelfAppendCopyAndMove)
{
    CYbString s;
    std::string expected;
    // The pieces "0," to "199," add up to 10 * 2 + 90 * 3 + 100 * 4 = 690 characters, so the
    // buffer has to grow from nothing and keep what it already holds.
    for (int i = 0; i < 200; ++i) {
        const std::string piece = std::to_string(i) + ",";
        s += piece.c_str();
        expected += piece;
    }
    EXPECT_EQ(std::string(s.c_str()), expected);
    EXPECT_EQ(s.Length(), expected.size());

    // Appending a piece of itself while the buffer has to grow.
    CYbString self("0123456789abcdef");
    // The source points into the string's own buffer. If 16 + 12 = 28 characters need a larger
    // one, the old buffer must not be given up before the piece has been copied out of it.
    self.Append(self.c_str() + 4, 12);
    EXPECT_STREQ(self.c_str(), "0123456789abcdef456789abcdef");

    CYbString copy(s);
    copy += "tail";
    EXPECT_EQ(s.Length(), expected.size());
    EXPECT_EQ(copy.Length(), expected.size() + 4);

    CYbString moved(std::move(copy));
    EXPECT_EQ(moved.Length(), expected.size() + 4);
    // A string that was moved from is empty and can still be read: its length is 0 and c_str()
    // gives "".
    EXPECT_EQ(copy.Length(), 0u);
    EXPECT_STREQ(copy.c_str(), "");

    CYbString assigned;
    assigned = moved;
    const CYbString& alias = assigned;
    assigned = alias; // self-assignment keeps the text
    EXPECT_TRUE(assigned == moved);
    assigned = "short";
    EXPECT_STREQ(assigned.c_str(), "short");
}
