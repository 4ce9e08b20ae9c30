#pragma once
// `fsrestore password`: the stored form of a password read on standard
// input, for the job's restore-as-user option.
int PasswordCommand();
