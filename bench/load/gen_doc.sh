#!/usr/bin/env bash
# gen_doc.sh RECORDS: a deterministic catalogue document with RECORDS records
# (attributes, entities, non-ASCII text, CDATA, comments, repeated siblings).
set -euo pipefail
n=$1
awk -v n="$n" 'BEGIN {
  print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  print "<catalog xmlns=\"urn:example:catalog\" version=\"3\">";
  for (i = 1; i <= n; i++) {
    printf "  <book id=\"bk%06d\" lang=\"%s\" available=\"%s\">\n", i, (i % 3 ? "en" : "fr"), (i % 2 ? "true" : "false");
    printf "    <author>Author %d &amp; Co</author>\n", i % 97;
    printf "    <title>Title n\303\272mero %d: caf\303\251 &lt;edition&gt;</title>\n", i;
    printf "    <genre>%s</genre>\n", (i % 4 == 0 ? "Computer" : (i % 4 == 1 ? "Fantasy" : (i % 4 == 2 ? "Romance" : "Horror")));
    printf "    <price currency=\"EUR\">%d.%02d</price>\n", 5 + i % 40, i % 100;
    printf "    <!-- record %d -->\n", i;
    printf "    <description><![CDATA[An <unparsed> description of book %d.]]></description>\n", i;
    printf "    <tag>t%d</tag><tag>t%d</tag>\n", i % 7, i % 11;
    printf "  </book>\n";
  }
  print "</catalog>";
}'
