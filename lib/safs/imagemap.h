// "imagemap": server-side image maps. The request's query is the click
// position "x,y"; the map file (request variable "path") lists regions
// ("poly", "circle", "rect", "point", "default") with the URL each leads to,
// and the answer redirects to the URL of the region clicked.
#ifndef LIB_SAFS_IMAGEMAP_H
#define LIB_SAFS_IMAGEMAP_H

#include "platform/servercore/records.h"

// -2 for a content-management query; 0 after an error page or a 204; -1
// after setting a 302 redirect (or on an error); -4 after an internal
// redirect ("ncsa-compat").
int service_imagemap(pblock* pb, Session* sn, Request* rq);
// 1 when the point is inside the polygon (vertices up to an x of -1.0 or
// 100 of them), else 0.
int pointinpoly(double x, double y, const double (*poly)[2]);
// Nonzero for a content-management query word.
int service_is_CM_req(const char* query);

#endif
