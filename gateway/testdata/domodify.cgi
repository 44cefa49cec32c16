#!/bin/sh
# Test stand-in for the gateway's modify program (not part of this system):
# answers with the posted body as plain text.
printf 'Content-type: text/plain\n\n'
head -c "${CONTENT_LENGTH:-0}"
