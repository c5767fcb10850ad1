# i386 with Debian's cross compiler (g++-i686-linux-gnu) and the :i386
# libraries of multiarch. An x86-64 kernel runs the results natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
