#!/bin/sh
# A compiler launcher that writes each command it runs to the file $1.
log=$1
shift
echo "$*" >>"$log"
exec "$@"
