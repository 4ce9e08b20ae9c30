// What of an option text may be logged: values of keys that name a secret
// are masked, in reserved strings and in share mount options alike.
#include "control/FqnRestoreUNIX.h"

#include <gtest/gtest.h>

#include <string>

TEST(SecretMasking, MasksTheValuesOfSecretKeysOnly)
{
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"", ""},
        {"a=1;password=x;b=2", "a=1;password=*****;b=2"},
        {" PASSWD = \"x;y\" ;b=2", " PASSWD = ***** ;b=2"},
        {"secret=\"a\\\"b;c\";x=1", "secret=*****;x=1"},
        {"token=\"abc;def", "token=*****"},
        {"username=bob,password=s3,,cr3t,vers=3", "username=bob,password=*****,vers=3"},
        {"ro,credentials=/etc/c,uid=0", "ro,credentials=*****,uid=0"},
        {"pass=x,Pass=y", "pass=*****,Pass=*****"},
        {"bypass=1;DbPwd=z", "bypass=1;DbPwd=*****"},
        {"key=a=b;pwd=c=d", "key=a=b;pwd=*****"},
        {"noequals;also,,", "noequals;also,,"},
        {"BrowseReq=CNM1:00ff;x=1", "BrowseReq=CNM1:00ff;x=1"},
        // Share mount options: the mount command ends a password only at a
        // single ",", so a ";" inside it is masked with the rest.
        {"username=alice,password=Sec;retTAIL9,vers=3.0", "username=alice,password=*****,vers=3.0"},
        {"vers=3.0,pass=a;b=c;d,,e", "vers=3.0,pass=*****"},
        {"password=x;y,,z,,", "password=*****"},
        {"ro, password=a;b ,uid=0", "ro, password=***** ,uid=0"},
        {"password=;x=1", "password=*****"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FsrMaskSecretOptions(c.text), c.logged) << c.text;
}
