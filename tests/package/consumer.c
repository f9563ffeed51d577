/* A user's program built against the installed package. */
#include <quorvane.h>

#include <stdio.h>

int main(void)
{
    int jd = jul2jday(1997, 247);
    printf("jul2jday(1997, 247) = %d\n", jd);
    return jd == 2450696 ? 0 : 1;
}
