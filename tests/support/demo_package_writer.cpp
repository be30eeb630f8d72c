// Writes the demo's package and its simulated sensor, still at the older
// firmware, into an empty directory: what `quarvel-upgrade demo` writes
// before it upgrades. The fleet tests make one such host per inventory entry.
#include <iostream>
#include <string>

#include "commands/demo_package.h"

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: demo_package_writer DIR (an empty directory)\n";
        return 2;
    }
    host::DemoPackage package;
    std::string error;
    if (!host::WriteDemoPackage(argv[1], package, error))
    {
        std::cerr << "demo_package_writer: " << error << '\n';
        return 1;
    }
    std::cout << package.fromVersion << ' ' << package.toVersion << '\n';
    return 0;
}
