-- Extra rows for the host query tests, loaded after seed.sql: LIS text that
-- would break an answer record if it went out unchanged, and dates on the day
-- Brazil's clocks jumped from 00:00 to 01:00 (4 November 2018).

INSERT INTO grp_grupos (grp_cod, grp_dsc) VALUES (4, 'Posto|Centro^Norte&Sul\Leste');
INSERT INTO mat_material (mat_cod, mat_dsc) VALUES (5, 'Swab|nasal');
INSERT INTO med_medicos (med_cod, med_nom, med_crm, med_uf) VALUES (3, 'DR. RÉGIS\ALVES&FILHO', '777777', 'MG');
INSERT INTO cli_clientes (cli_cod, cli_nom) VALUES (6, 'MÔNICA|SÁ' || ASCII_CHAR(13) || 'LUZ^DIAS');
INSERT INTO cpf_clientepessoafisica (cli_cod, cpf_num, cpf_dta_nas, cpf_sex) VALUES (6, '66677788899', '2018-11-04', 'F');

-- An electrolyte panel whose analyzer codes hold a component delimiter and a line break.
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc) VALUES (80, 'ELE', 'Eletrólitos');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (80, 1, 'Eletrólitos BX-200', 1, 'A');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa) VALUES (80, 1, 1, 'Sódio e potássio', 'NA^K');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa) VALUES (80, 1, 2, 'Cloreto', 'CL' || ASCII_CHAR(10) || 'X');

-- 1000008: the order of the cases above, taken at 00:30 on the day the clocks jumped.
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (108, '1000008', '2018-11-04 00:30:00', 'Y', 6, 3, 4);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (108, 80, 5, 2, 1);

-- 1000009: a group name with the characters on either side of the control
-- ranges that a record field cannot carry: 0x1F and the blank, "~" and DEL,
-- and the no-break space after the C1 controls.
INSERT INTO grp_grupos (grp_cod, grp_dsc) VALUES (5, 'A' || ASCII_CHAR(31) || 'B' || ASCII_CHAR(32) || 'C~D' || ASCII_CHAR(127) || 'E' || ASCII_CHAR(160) || 'F');
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (109, '1000009', '2026-03-12 10:00:00', 'N', 6, 3, 5);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (109, 10, 1, 2, 1);
