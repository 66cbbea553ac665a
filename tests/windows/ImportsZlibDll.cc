// Linked against zlib's import library: a program that needs zlib1.dll beside it.
#include <zlib.h>

int main() {
    return zlibVersion()[0] == '1' ? 0 : 1;
}
