#include <cstdio>

int main()
{
    std::fputs("Pellora: the window is not there yet; the core library and its tests are.\n", stderr);
    return 0;
}
