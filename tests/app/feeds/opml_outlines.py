"""Prints the outlines of an OPML file as xml.etree reads them.

Usage: opml_outlines.py OPML_FILE OUTPUT_FILE

One line per outline of body, in document order:
xmlUrl|text|htmlUrl|description|enable|modifiedtimes|addeddate|lastmodified|downloadtime|downloadcycle
"""
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
lines = []
for outline in root.find('body').findall('outline'):
    fields = [outline.get(name, '') for name in ('xmlUrl', 'text', 'htmlUrl', 'description')]
    fields += [outline.findtext(name, '').strip() for name in
               ('enable', 'modifiedtimes', 'addeddate', 'lastmodified', 'downloadtime', 'downloadcycle')]
    lines.append('|'.join(fields))
with open(sys.argv[2], 'w', encoding='utf-8') as out:
    out.write('\n'.join(lines) + '\n')
