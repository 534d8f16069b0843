/* Keeps one program running under Wine for the whole test run (at most half an hour), so
   that Wine does not shut its services down between two test programs and start them again
   while the next one starts. */
#include <windows.h>

int main(void) {
  Sleep(30 * 60 * 1000);
  return 0;
}
