// The test programs' precompiled headers are made with this file: its
// target defines no macro of its own, so that every test program, whatever
// it defines, can use them.
